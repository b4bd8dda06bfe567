// The files the service serves from inside the program: the web page and
// the OpenAPI description (service/web/, built in at compile time).
#pragma once

#include <string>

namespace ambrelle::service {

const std::string& WebPage();
const std::string& OpenApiDocument();

}  // namespace ambrelle::service

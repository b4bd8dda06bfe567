// `ambrelle serve --queue URL --db URL`: jobs in PostgreSQL, their lines
// checked by `ambrelle worker` processes through the broker.
#pragma once

#include <memory>
#include <string>

#include "service/serve_command.h"

namespace ambrelle::queue {

// Null with a one-line `error` when the addresses or credentials are not
// usable (see credentials.h). `credentials`: a file named by the user
// (empty: the settings folder's, when there is one).
std::shared_ptr<service::ServeBackend> MakeQueueBackend(const std::string& queue, const std::string& db,
                                                        const std::string& credentials,
                                                        const std::string& queue_name, std::string* error);

}  // namespace ambrelle::queue

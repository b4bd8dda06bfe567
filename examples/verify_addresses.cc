// The same host as check_addresses on the modern interface: results come as
// values through futures, grouping by domain and time-outs are the
// library's, and the options are this program's own.
//
//   verify_addresses [--dns HOST[:PORT]] [--timeout SECONDS] ADDRESS...
#include <orblib/verifier.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  orblib::CheckOptions options;
  std::vector<std::string> lines;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dns" && i + 1 < argc) {
      options.primary_dns = argv[++i];
      options.secondary_dns = "";
    } else if (arg == "--timeout" && i + 1 < argc) {
      options.timeout = std::chrono::seconds(std::atoi(argv[++i]));
    } else {
      lines.push_back(arg);
    }
  }
  if (lines.empty()) {
    std::fprintf(stderr, "usage: %s [--dns HOST[:PORT]] [--timeout SECONDS] ADDRESS...\n", argv[0]);
    return 2;
  }
  orblib::Verifier verifier;
  std::vector<std::future<orblib::Result>> results = verifier.CheckAll(lines, options);
  for (std::future<orblib::Result>& future : results) {
    orblib::Result r = future.get();
    std::printf("%s\t%s\t%s\n", r.address.c_str(), orblib::CodeName(r.code), r.comment.c_str());
  }
}

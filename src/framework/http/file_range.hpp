#pragma once
// Local files for the pages (GET /asset/<percent-encoded absolute path>), with
// single byte ranges so media elements can seek.
#include <libsoup/soup.h>

#include <cstdint>
#include <string_view>

namespace orvex::framework::http {

// Serves the file named by the rest of the /asset/ path: 200 whole, 206 one range,
// 416 unsatisfiable, 404 when it is not a readable regular file. The body is read in
// chunks as the client takes it, so neither the file nor the range is held in memory;
// a file that shrinks meanwhile ends the answer short and closes the connection.
void serve_file(SoupServerMessage* msg, std::string_view encoded_path);

// The same way, the first `size` bytes of the open file `fd` (taken) as the body of `msg`,
// whose status and type are set already.
void send_file_body(SoupServerMessage* msg, int fd, std::uint64_t size);

}  // namespace orvex::framework::http

// Placeholder until the ndt7 server is built.
#include "ndt7_server.h"

namespace lumora::service {
Ndt7Started start_ndt7_server(boost::asio::io_context&, const Ndt7Options&) {
  return {"ndt7 server not built", 0};
}
}  // namespace lumora::service

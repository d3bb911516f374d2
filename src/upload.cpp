// Placeholder: the upload sends nothing until built.
#include "upload.h"

namespace lumora {
std::string upload_body(const ExportData&, const std::string&) { return "{}"; }
void export_to_server(const Console&, const HttpClient&, const std::string&, const ExportData&,
                      const std::string&) {}
}  // namespace lumora

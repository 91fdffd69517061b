// Starts a loopback server that answers the single-object information
// request, points the web-service layer at it and asks both questions about
// one object through the library.
#include <httplib.h>

#include <cstdio>
#include <thread>

#include "QORCfgConfiguredEntityWebServices.h"
#include "QORCfgWebServices.h"
#include "QORPLMID.h"

// The exit code tells how far the run got: 3 when no port could be bound, 1 when either question
// returned a negative HRESULT, 0 otherwise, even if the answers printed are FALSE.
int main() {
  httplib::Server server;
  server.Get(R"(/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:(.*))",
             [](const httplib::Request& req, httplib::Response& res) {
               // One route serves both questions; the presence of the query parameter alone
               // decides which answer goes back.
               if (req.has_param("isUniqueInDB"))
                 res.set_content("{\"isUniqueInDB\": true}", "application/json");
               else
                 res.set_content("{\"hasConfigurationRevision\": \"false\"}", "application/json");
             });
  // Binding comes before the thread starts, so the port number is known when the base URL is
  // built.
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot start the loopback server\n");
    return 3;
  }
  // The thread uses `server` by reference, so it has to be joined before main returns.
  std::thread listener([&] { server.listen_after_bind(); });

  QORWebSettings settings = QORWebSettings::FromEnvironment();
  // This replaces whatever base URL the environment gave; the other settings stay.
  settings.baseUrl = "http://127.0.0.1:" + std::to_string(port);
  QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));

  QORStandInObject object(QORPLMID::FromPhysicalId("A1B2C3D4E5F60718293A4B5C6D7E8F90"));
  unsigned char unique = 0, revisions = 0;
  HRESULT rcUnique = QORCfgConfiguredEntityWebServices::IsUnique(&object, unique);
  HRESULT rcRevisions = QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(&object, revisions);
  std::printf("object %s\n", object.Id().ToString(0).ConvertToChar());
  std::printf("  IsUnique                  rc=0x%08X  unique=%s\n", static_cast<unsigned>(rcUnique),
              unique ? "TRUE" : "FALSE");
  std::printf("  HasConfigurationRevisions rc=0x%08X  revisions=%s\n", static_cast<unsigned>(rcRevisions),
              revisions ? "TRUE" : "FALSE");

  QORCfgWebServices::SetTransport(nullptr);
  // stop makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  listener.join();
  return rcUnique < 0 || rcRevisions < 0 ? 1 : 0;
}

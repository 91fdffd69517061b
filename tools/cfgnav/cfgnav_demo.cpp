/*
 * Plays a fixed list of operations against a running demo server and prints what each one asked
 * and answered. TourSteps pairs the texts of every step with a closure that runs one operation and
 * hands its report to an Emit callback. RunDemoTour installs a transport that records requests,
 * runs the steps in order and, after each, prints its texts, the recorded requests and then the
 * result. The result is collected in a Sink of its own, because the requests shown above it are
 * known only once the operation has ended.
 */
#include "cfgnav_demo.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QORCfgWebServices.h"
#include "cfgnav_commands.h"
#include "cfgnav_output.h"

namespace cfgnav {
namespace {

// Passes every request on and keeps its method, path and body for display.
class ShowingTransport : public QORWebTransport {
 public:
  explicit ShowingTransport(std::shared_ptr<QORWebTransport> inner) : _inner(std::move(inner)) {}
  // The request is copied before it is passed on, so one whose attempt fails is shown too. The
  // lock covers the copy alone: holding it during the inner call would make other attempts and
  // Take wait for the network.
  HRESULT Attempt(const QORWebRequest& request, std::string& answer, QORWebAttempt& attempt) override {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _seen.push_back(request);
    }
    return _inner->Attempt(request, answer, attempt);
  }
  // Swapping with an empty vector under the lock hands over the record and clears it in one step,
  // so each call returns just the requests made since the one before.
  std::vector<QORWebRequest> Take() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<QORWebRequest> out;
    out.swap(_seen);
    return out;
  }

 private:
  std::shared_ptr<QORWebTransport> _inner;
  std::mutex _mutex;
  std::vector<QORWebRequest> _seen;
};

// The `command` text is only printed; what happens is what `run` does. The ids stand in both, so a
// change to one must be made in the other.
struct Step {
  const char* title;
  const char* explanation;
  const char* command;
  std::function<int32_t(const Emit&)> run;
};

// The lists the tour asks about.
struct TourLists {
  IdList fourEntities = IdList::Of({"ENT-ROADBIKE", "ENT-EBIKE", "ENT-FRAME", "ENT-BOLT-M5"});
  IdList twoEntities = IdList::Of({"ENT-ROADBIKE", "ENT-EBIKE"});
  IdList frozenAsked = IdList::Of({"INS-FRAME-01", "INS-FORK-01", "INS-MOTOR-01", "INS-UNKNOWN-99"});
  // The entries are the same words as in the domains step's command text, including the
  // "=frame-v3" after the first id.
  IdList domainsAsked = IdList::Of(
      {"INS-FRAME-01=frame-v3", "INS-FORK-01", "INS-MOTOR-01", "INS-BATTERY-01", "INS-BELL-01", "INS-SADDLE-01"});
};

// Four steps capture a list by reference, so `lists` must outlive the returned vector; the other
// five capture nothing and pass a literal id. The steps run in the order written here, and their
// numbers in the output follow from it.
std::vector<Step> TourSteps(TourLists& lists) {
  IdList& fourEntities = lists.fourEntities;
  IdList& twoEntities = lists.twoEntities;
  IdList& frozenAsked = lists.frozenAsked;
  IdList& domainsAsked = lists.domainsAsked;
  return {
      {"Is the object unique in the database?", "One GET with a one-flag query; the answer is searched as text.",
       "cfgnav --demo is-unique ENT-ROADBIKE", [](const Emit& e) { return RunIsUnique("ENT-ROADBIKE", e); }},
      {"Does it have configuration revisions?", "The same call with the other flag.",
       "cfgnav --demo has-revisions ENT-ROADBIKE", [](const Emit& e) { return RunHasRevisions("ENT-ROADBIKE", e); }},
      {"Which dictionaries are attached to a configured entity?",
       "The dictionaries' physical ids come back and are resolved to identifiers in one batch.",
       "cfgnav --demo dictionaries ENT-ROADBIKE", [](const Emit& e) { return RunDictionaries("ENT-ROADBIKE", e); }},
      {"... and to an entity that is not configured?", "Not configured: success, and no dictionary.",
       "cfgnav --demo dictionaries ENT-BOLT-M5", [](const Emit& e) { return RunDictionaries("ENT-BOLT-M5", e); }},
      {"The configuration context of several entities at once",
       "One POST for all entities: their dictionaries (with names from the attribute store), activated criteria "
       "and cross-revision graphs.",
       "cfgnav --demo info ENT-ROADBIKE ENT-EBIKE ENT-FRAME ENT-BOLT-M5",
       [&](const Emit& e) { return RunInfo(fourEntities, false, e); }},
      {"The same query in its list form", "No cross-revision part: graphs are neither asked for nor read.",
       "cfgnav --demo info --list-form ENT-ROADBIKE ENT-EBIKE",
       [&](const Emit& e) { return RunInfo(twoEntities, true, e); }},
      {"Do instances belong to a frozen evolution?",
       "One flag per instance, in input order; unknown ones are not frozen.",
       "cfgnav --demo frozen INS-FRAME-01 INS-FORK-01 INS-MOTOR-01 INS-UNKNOWN-99",
       [&](const Emit& e) { return RunFrozen(frozenAsked, e); }},
      {"Which effectivity domains are available on filterable instances?",
       "Every effectivity type and change state; INS-SADDLE-01 is not indexed yet, so the server reports a partial "
       "failure (a positive result code) and leaves that record as it was.",
       "cfgnav --demo domains INS-FRAME-01=frame-v3 INS-FORK-01 INS-MOTOR-01 INS-BATTERY-01 INS-BELL-01 INS-SADDLE-01",
       [&](const Emit& e) { return RunDomains(domainsAsked, e); }},
      {"Which objects are members of a product configuration?",
       "One GET; the members' ids are resolved in one look-up and come back as a set.",
       "cfgnav --demo members PC-ROADBIKE-EU", [](const Emit& e) { return RunMembers("PC-ROADBIKE-EU", e); }},
  };
}

void Introduce(Sink& out, const DemoServer& server) {
  const DataSet& data = server.Data();
  out.Put("cfgnav demo: every operation of the library against the embedded demo server\n");
  out.Put("Server " + server.Url() + " (127.0.0.1 only), serving the bundled sample data set: " +
          std::to_string(data.dictionaries.size()) + " dictionaries, " + std::to_string(data.entities.size()) +
          " entities, " + std::to_string(data.instances.size()) + " filterable instances, " +
          std::to_string(data.productConfigurations.size()) + " product configurations.\n");
  // Unlike the counts above, which are read from the server's data set, this legend is fixed text
  // and does not follow a change of the codes.
  out.Put(
      "Criterion codes: 21 productState, 22 manufacturingPlan, 23 unit, 24 globalDate, 25 contextualDate, "
      "26 milestone, 31 feature. Domain codes: 4 evolution, 5 variant.\n");
}

}  // namespace

int RunDemoTour(const DemoServer& server, QORWebSettings settings, Sink& out) {
  // Must come before the transport is made, which takes its settings on the next lines. `settings`
  // is a copy, so the caller's base URL stays as it was.
  settings.baseUrl = server.Url();
  auto Print = [&out](const std::string& text) { out.Put(text); };
  // The tour keeps its own pointer to the recording transport, since it reads the requests back
  // from it after each step.
  auto showing = std::make_shared<ShowingTransport>(QORMakeHttpTransport(settings));
  QORCfgWebServices::SetTransport(showing);
  TourLists lists;
  const std::vector<Step> steps = TourSteps(lists);
  Introduce(out, server);
  int failed = 0;
  int number = 0;
  for (const Step& step : steps) {
    ++number;
    // Empties the record, so that the requests printed for this step are its own.
    showing->Take();
    Sink result;
    const int32_t rc = step.run([&](const Report& report) { WriteHuman(report, result); });
    // Only a negative code counts as a failure. The domains step, whose partial failure is
    // reported as a positive code, therefore does not add to the count.
    if (rc < 0) ++failed;
    Print("\n== " + std::to_string(number) + ". " + step.title + "\n");
    Print(std::string(step.explanation) + "\n");
    Print(std::string("$ ") + step.command + "\n");
    for (const QORWebRequest& r : showing->Take()) {
      Print("  -> " + r.method + " " + Printable(r.path, 160) + "\n");
      // A request without a body, such as a plain GET, gets the method and path line alone.
      if (!r.body.empty()) Print("     " + Printable(r.body, 160) + "\n");
    }
    Print(result.Text());
  }
  Print("\n" + std::to_string(steps.size()) + " operations run, " + std::to_string(failed) + " failed.\n");
  // Takes the recording transport out of the library again, so that calls made after the tour no
  // longer add to its record.
  QORCfgWebServices::SetTransport(nullptr);
  // The status does not carry the count: with two failures among the nine steps the last line says
  // "9 operations run, 2 failed." and the status is 1.
  return failed ? 1 : 0;
}

}  // namespace cfgnav

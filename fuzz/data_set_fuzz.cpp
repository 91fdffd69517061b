// Feeds arbitrary bytes as a data set to the loader of `cfgnav serve --data`.
// A loaded set must answer for each of its ids as the loader read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgnav::DataSet ds;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!cfgnav::LoadDataSet(text, ds, error)) {
    if (error.empty() || !ds.entities.empty()) std::abort();
    return 0;
  }
  for (const cfgnav::DemoEntity& e : ds.entities) {
    if (ds.Entity(e.pid) != &e) std::abort();
  }
  for (const cfgnav::DemoInstance& i : ds.instances) {
    if (ds.Instance(i.pid) != &i) std::abort();
  }
  for (const cfgnav::DemoDictionary& d : ds.dictionaries) {
    if (ds.Dictionary(d.pid) != &d) std::abort();
  }
  for (const cfgnav::DemoProductConfiguration& p : ds.productConfigurations) {
    if (ds.ProductConfiguration(p.id) != &p) std::abort();
  }
  return 0;
}

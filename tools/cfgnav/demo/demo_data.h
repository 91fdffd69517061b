// The demo server's data set: a small product with configured entities,
// dictionaries, filterable instances and product configurations, loaded from
// a JSON text (format in the README, section "cfgnav data sets").
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cfgnav {

struct DemoDictionary {
  std::string pid;
  std::string name;
  std::string marketingName;
};

struct DemoGraph {
  std::string physicalid;
  std::string name;
};

struct DemoEntity {
  std::string pid;
  bool configured = true;
  bool uniqueInDB = true;
  bool configurationRevisions = false;
  std::vector<std::string> dictionaries;  // dictionary pids, in data-set order
  std::vector<std::string> criteria;      // criterion names as the server gives them
  bool hasGraph = false;
  DemoGraph graph;
};

struct DemoInstance {
  std::string pid;
  bool frozen = false;
  // Empty when the instance is not indexed: the domains service omits it.
  std::string effectivityType;
  std::string configuredChange;
};

struct DemoProductConfiguration {
  std::string id;
  std::vector<std::string> members;
};

struct DataSet {
  std::vector<DemoDictionary> dictionaries;
  std::vector<DemoEntity> entities;
  std::vector<DemoInstance> instances;
  std::vector<DemoProductConfiguration> productConfigurations;

  // Look-ups by physical id (or configuration id); null when unknown.
  const DemoDictionary* Dictionary(const std::string& pid) const;
  const DemoEntity* Entity(const std::string& pid) const;
  const DemoInstance* Instance(const std::string& pid) const;
  const DemoProductConfiguration* ProductConfiguration(const std::string& id) const;

  // Rebuilds the look-up indexes; the loader calls it.
  void Index();

 private:
  std::map<std::string, size_t> _dictionaries, _entities, _instances, _configurations;
};

// Largest data-set text accepted.
constexpr size_t kMaxDataSetBytes = size_t(16) << 20;

// Parses and checks a data set. False, with a one-line reason in `error`,
// when the text is not a valid data set; `out` is then unchanged.
bool LoadDataSet(std::string_view text, DataSet& out, std::string& error);
// Reads the file and loads it; the reason names what went wrong.
bool LoadDataSetFile(const std::string& path, DataSet& out, std::string& error);

// The bundled sample data set, built into the binary.
std::string_view EmbeddedDataSetText();
// The bundled sample data set, loaded (it is checked by the tests).
const DataSet& EmbeddedDataSet();

}  // namespace cfgnav

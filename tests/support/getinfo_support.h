// Context-information answers for the GetInfo tests, and a runner that gives
// both forms' outputs as vectors.
#pragma once

#include <string>
#include <vector>

#include "QORCfgConfiguredEntityWebServices.h"

namespace getinfo {

// Adds quotes but escapes nothing, so `text` must not hold a quote, a backslash or a control
// character.
inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Joins with commas between items only: a and b give ["a","b"], and an empty vector gives [].
inline std::string Strings(const std::vector<std::string>& texts) {
  std::string s = "[";
  for (size_t i = 0; i < texts.size(); ++i) s += (i ? "," : "") + Quoted(texts[i]);
  return s + "]";
}

struct Context {
  std::string model;
  std::vector<std::string> of;
};
// `flag` goes into the JSON as it stands, so a string value must carry its own quotes, as the
// default does, while a bare true or a number can be given too.
struct Reference {
  std::string pid;
  std::string flag = "\"YES\"";  // JSON text of "hasXRevisionGraph"; empty: no such key
};
struct Criterion {
  std::string name;
  std::vector<std::string> activatedFor;
};
struct Graph {
  std::string reference, pid, name;
};

struct Answer {
  std::vector<Context> contexts;
  std::vector<Reference> references;
  std::vector<Criterion> criteria;
  std::vector<Graph> graphs;
  bool withGraphs = true;  // false: no "xRevisionContent" key

  // Writes the records in vector order, with empty arrays for empty vectors, so a default Answer
  // still has all four top-level keys. Tests can thus describe an answer by its records and leave
  // out a key on purpose.
  std::string Json() const {
    std::string s = "{\"contextInfo\":[";
    // The separator is wrapped in std::string because two character pointers cannot be added.
    for (size_t i = 0; i < contexts.size(); ++i)
      s += std::string(i ? "," : "") + "{\"modelPID\":" + Quoted(contexts[i].model) +
           ",\"contextOf\":" + Strings(contexts[i].of) + "}";
    s += "],\"referencesInfo\":[";
    for (size_t i = 0; i < references.size(); ++i) {
      s += std::string(i ? "," : "") + "{\"pid\":" + Quoted(references[i].pid);
      if (!references[i].flag.empty()) s += ",\"hasXRevisionGraph\":" + references[i].flag;
      s += "}";
    }
    s += "],\"enabledCriteria\":[";
    for (size_t i = 0; i < criteria.size(); ++i)
      s += std::string(i ? "," : "") + "{\"criteriaName\":" + Quoted(criteria[i].name) +
           ",\"activatedFor\":" + Strings(criteria[i].activatedFor) + "}";
    s += "]";
    // When false, the key is dropped even if `graphs` has records; when true with no graphs, the
    // key holds an empty array.
    if (withGraphs) {
      s += ",\"xRevisionContent\":[";
      for (size_t i = 0; i < graphs.size(); ++i)
        s += std::string(i ? "," : "") + "{\"referencePID\":" + Quoted(graphs[i].reference) +
             ",\"xRevisionGraph\":{\"physicalid\":" + Quoted(graphs[i].pid) + ",\"name\":" + Quoted(graphs[i].name) +
             "}}";
      s += "]";
    }
    return s + "}";
  }
};

// Keeps the order and any duplicates of `pids`, so a test can pass the same entity twice.
inline QORListValQORPLMID Entities(const std::vector<std::string>& pids) {
  QORListValQORPLMID list;
  for (const std::string& pid : pids) list.Append(QORPLMID::FromPhysicalId(pid));
  return list;
}

enum class Form { kVector, kList };
inline const char* Name(Form form) { return form == Form::kVector ? "vector form" : "list form"; }

// The outputs of one call, as vectors whichever the form.
struct Outcome {
  HRESULT rc = S_OK;
  std::vector<QORCfgConfiguredEntityInfo> entities;
  std::vector<QORCfgDictionaryInfo> dictionaries;
};

// Calls the form with the given output containers' initial records.
inline Outcome Call(Form form, const QORListValQORPLMID& in, const Outcome& initial = Outcome()) {
  // Starting from a copy of `initial` lets a test see what GetInfo does with records already in
  // its outputs. The vector form works on that copy directly.
  Outcome out = initial;
  if (form == Form::kVector) {
    out.rc = QORCfgConfiguredEntityWebServices::GetInfo(in, out.entities, out.dictionaries);
    return out;
  }
  QORListValQORCfgConfiguredEntityInfo entities;
  QORListValQORCfgDictionaryInfo dictionaries;
  // The list form needs the same starting records, so they are copied into its own containers
  // before the call.
  for (const auto& r : initial.entities) entities.Append(r);
  for (const auto& r : initial.dictionaries) dictionaries.Append(r);
  out.rc = QORCfgConfiguredEntityWebServices::GetInfo(in, entities, dictionaries);
  // assign replaces the initial records copied into `out`, so they are not counted twice and both
  // forms can be compared as vectors.
  out.entities.assign(entities.begin(), entities.end());
  out.dictionaries.assign(dictionaries.begin(), dictionaries.end());
  return out;
}

// Takes any range whose records have toString(), so entity and dictionary records can both be
// compared as plain text.
template <class Records>
std::vector<std::string> Texts(const Records& records) {
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(r.toString().Std());
  return texts;
}

}  // namespace getinfo

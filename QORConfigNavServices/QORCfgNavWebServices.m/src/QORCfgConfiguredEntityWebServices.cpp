// Configured-entity services.
#include "QORCfgConfiguredEntityWebServices.h"

#include "QORCfgInfraServices.h"
#include "QORCfgNavExchange.h"
#include "QORCfgNavFrame.h"
#include "QORCfgNavigationServices.h"
#include "QORCfgWebServices.h"
#include "QOROmxJson.h"

using QORCfgNav::EnvSwitch;
using QORCfgNav::Exchange;
using QORCfgNav::Frame;

namespace {
PLMCfgInTraceClass g_traceObject("QORCfgConfiguredEntityWebServices", "CfgNav");
PLMCfgInTraceClass* const g_trace = &g_traceObject;
constexpr const char* kFile = QORCfgNav::BaseName(__FILE__);

// The answer of an object that is not saved on the server yet.
const QORUnicodeString g_notYetInDatabase("not_yet_in_database");

constexpr const char* kGetConfiguredObjectInfo =
    "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:";
}  // namespace

extern "C" int VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices() { return 1; }

HRESULT QORCfgConfiguredEntityWebServices::CallInternalGetInfo(QORBaseUnknown* in_Object,
                                                               const QORUnicodeString& in_Query,
                                                               QORUnicodeString& out_Answer) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::CallInternalGetInfo(QORBaseUnknown*, const "
              "QORUnicodeString&, QORUnicodeString&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    const QORUnicodeString method("GET");
    QORUnicodeString path(kGetConfiguredObjectInfo);

    if (QORCfgInfraServices::IsATSTProvider()) {
      QOR_STEP("Disable web service call as it's a TST provider ODT");
      return S_OK;
    }

    QORPLMID plmid;
    HRESULT rc = QORCfgInfraServices::GetPLMID(in_Object, plmid);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPLMID failed");
      return rc;
    }
    QOR_ID("CurrentPLMID", plmid);

    QORBoolean simple = 0;
    QORPLMID_Simple simpleId;
    rc = plmid.IsSimple(simple, simpleId);
    if (rc < 0) {
      QOR_ERROR("ERROR: QORPLMID::IsSimple FAILED. ");
      return rc;
    }
    if (!simple) {
      QOR_ERROR("ERROR: QORPLMID::IsSimple is FALSE. ");
      return E_UNEXPECTED;
    }

    QORBoolean remote = 0;
    rc = plmid.IsValidForRemoteUsage(remote);
    if (rc < 0) {
      QOR_ERROR("ERROR: IsValidForRemoteUsage failed");
      return rc;
    }
    if (!remote) {
      if (frame.On()) {
        frame.Begin() << "Reference " << plmid.ToString(0) << " is not yet in database";
        frame.End(__LINE__);
      }
      out_Answer = g_notYetInDatabase;
      return rc;
    }

    path += plmid.GetPhysicalId().ToString();
    path += "?";
    path += in_Query;
    QOR_VALUE("url", path);

    rc = QORCfgWebServices::CallWebService(method, path, QORUnicodeString(), out_Answer);
    if (rc < 0) {
      frame.Error(__LINE__, QORUnicodeString("ERROR: CallWebService ") + path + " failed");
      return rc;
    }
    QOR_VALUE("out_json", out_Answer);
    QOR_STEP("read the returned json");

    out_Answer.ReplaceAll("\"", "");
    out_Answer.ReplaceAll("'", "");
    out_Answer.ReplaceAll(" ", "");
    out_Answer.ToLower();
    QOR_VALUE("out_json", out_Answer);
    return rc;
  }());
}

HRESULT QORCfgConfiguredEntityWebServices::IsUnique(QORBaseUnknown* in_Object, unsigned char& out_Result) {
  Frame frame(g_trace, kFile, "HRESULT QORCfgConfiguredEntityWebServices::IsUnique(QORBaseUnknown*, unsigned char&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    QORUnicodeString answer;
    HRESULT rc = S_OK;
    if (QORCfgInfraServices::IsATSTProvider()) {
      out_Result = 1;
    } else {
      rc = CallInternalGetInfo(in_Object, "isUniqueInDB=1", answer);
      if (rc < 0) {
        QOR_ERROR("ERROR: CallInternalGetInfo IsUnique failed");
      } else if (answer == g_notYetInDatabase) {
        out_Result = 1;
      } else {
        out_Result = answer.SearchSubString("isuniqueindb:true", 0, 1) != -1 ? 1 : 0;
      }
    }
    QOR_FLAG("out_Result", out_Result != 0);
    return rc;
  }());
}

HRESULT QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(QORBaseUnknown* in_Object,
                                                                     unsigned char& out_Result) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::HasConfigurationRevisions(QORBaseUnknown*, unsigned char&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    QORUnicodeString answer;
    HRESULT rc = CallInternalGetInfo(in_Object, "hasConfigurationRevision=1", answer);
    if (rc < 0) {
      QOR_ERROR("ERROR: CallInternalGetInfo HasConfigurationRevision failed");
      return rc;
    }
    out_Result = answer.SearchSubString("hasconfigurationrevision:true", 0, 1) != -1 ? 1 : 0;
    QOR_FLAG("out_Result", out_Result != 0);
    return rc;
  }());
}

HRESULT QORCfgConfiguredEntityWebServices::GetDictionaries(const QORPLMID& in_ConfiguredEntity,
                                                           QORListValQORPLMID& out_Dictionaries) {
  Frame frame(g_trace, kFile,
              "HRESULT QORCfgConfiguredEntityWebServices::GetDictionaries(const QORPLMID&, QORListValQORPLMID&)",
              __LINE__);
  return frame.Result(__LINE__, [&]() -> HRESULT {
    static const EnvSwitch s404("ODT_404_ERROR");
    Exchange exchange(frame, __LINE__, "GET", kGetConfiguredObjectInfo, s404);

    QOR_ID("in_ConfiguredEntity", in_ConfiguredEntity);
    if (in_ConfiguredEntity == QORPLMID_Null) {
      QOR_ERROR("ERROR: no configured entity");
      return E_INVALIDARG;
    }

    exchange.StartBody(__LINE__, "1.3");

    QORUnicodeString pid;
    HRESULT rc = QORCfgBasicInfraServices::GetPhysicalID(in_ConfiguredEntity, pid);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPhysicalID failed");
      return rc;
    }
    exchange.Path() += pid;

    if (exchange.TestProviderBypass(__LINE__)) return S_OK;

    exchange.Path() += "?configurations=1&cfgCtxt=1";
    QOR_VALUE("Webservicepath", exchange.Path());

    QOROmxAny root;
    bool walk = false;
    rc = exchange.Send(__LINE__, root, walk);
    if (!walk) return rc;

    QORUnicodeString isConfigured;
    rc = QORCfgNav::TextMember(frame, __LINE__, root, "isConfigured", isConfigured,
                               "ERROR: MapGetValue isConfigured failed", "ERROR: TryGetString isConfigured failed");
    if (rc < 0) return rc;
    QOR_VALUE("isConfigured", isConfigured);
    if (isConfigured.Compare("true") != 2) {
      QOR_STEP("non configured entity");
      return S_OK;
    }

    QOROmxAny results;
    rc = QORCfgNav::Member(frame, __LINE__, root, "contexts", results, "ERROR: MapGetValue content failed");
    if (rc < 0) return rc;
    rc = QORCfgNav::Member(frame, __LINE__, results, "content", results, "ERROR: MapGetValue content failed");
    if (rc < 0) return rc;
    rc = QORCfgNav::ArrayMember(frame, __LINE__, results, "results", results, "ERROR: MapGetValue results failed");
    if (rc < 0) return rc;

    const int nbDic = results.Size();
    QOR_COUNT("nbDic", nbDic);
    std::vector<QORUnicodeString> pids;
    pids.reserve(static_cast<size_t>(nbDic));
    for (int i = 1; i <= nbDic; ++i) {
      QORUnicodeString dictionaryPid;
      rc = QORCfgNav::TextMember(frame, __LINE__, results[i], "physicalID", dictionaryPid,
                                 "ERROR: MapGetValue identifier failed");
      if (rc < 0) return rc;
      QOR_VALUE("pid", dictionaryPid);
      pids.push_back(std::move(dictionaryPid));
    }

    QORPLMIDMap plmids(static_cast<int>(pids.size()));
    rc = QORCfgFilteringNavServices::GetSingleton()->GetPLMIDFromUUID(pids, plmids);
    if (rc < 0) {
      QOR_ERROR("ERROR: GetPLMIDFromUUID failed");
      return rc;
    }
    for (const auto& entry : plmids) {
      QORPLMID plmid = entry.second;
      QOR_ID("plmid", plmid);
      out_Dictionaries.Append(plmid);
    }
    return rc;
  }());
}

HRESULT QORCfgConfiguredEntityWebServices::GetInfo(const QORListValQORPLMID&, std::vector<QORCfgConfiguredEntityInfo>&,
                                                   std::vector<QORCfgDictionaryInfo>&) {
  return E_FAIL;
}

HRESULT QORCfgConfiguredEntityWebServices::GetInfo(const QORListValQORPLMID&, QORListValQORCfgConfiguredEntityInfo&,
                                                   QORListValQORCfgDictionaryInfo&) {
  return E_FAIL;
}

/// \file
/// Names and descriptions of the result codes the operations return, for
/// messages and logs.
#pragma once

#include <string>

#include "QORCfgNavWebServicesExport.h"
#include "QORSystem.h"

/// The code's name: "S_OK", "QOR_E_WS_TIMEOUT", "E_FAIL", "HTTP 404" for a
/// failed HTTP status, or its hexadecimal text ("0x80012345") for a code
/// without a name.
QOR_CFGNAV_API std::string QORResultName(HRESULT code);

/// What the code means, in a short phrase without a final period.
QOR_CFGNAV_API std::string QORResultDescription(HRESULT code);

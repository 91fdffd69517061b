/// \file
/// Export macro of the QORCfgNavWebServices library.
#pragma once

/// Marks a declaration as exported by the QORCfgNavWebServices library.
#if defined(_WIN32)
#if defined(QORCfgNavWebServices_EXPORTS)
#define QOR_CFGNAV_API __declspec(dllexport)
#else
#define QOR_CFGNAV_API __declspec(dllimport)
#endif
#else
#define QOR_CFGNAV_API __attribute__((visibility("default")))
#endif

/// Marker of the library: takes nothing and returns 1.
/// \return 1, always.
extern "C" QOR_CFGNAV_API int VELMORANT_ZUB2_INTERNAL_QORCfgNavWebServices();

#pragma once
// The browser function table: every NPN_ function of the ABI, working on the current TestBrowser. The ones
// the plug-in uses really work; the rest are stubs that count their call and answer an error or nothing.
// None lets an exception out or touches an object, identifier or block the browser does not know.

#include "Platform/Npapi.h"

namespace kavex::test {

class BrowserFunctions {
 public:
  BrowserFunctions() = delete;

  // Every member filled; the caller sets size and version and hands over as much of it as they say.
  static NPNetscapeFuncs completeTable();
};

}  // namespace kavex::test

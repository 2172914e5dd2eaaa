// The scan state that recsplit holds for the locator between calls (--key
// and --path): the caller-held arrays of BufferedFindArrayByJsonPath, sized
// before each call for everything one range can add.
#ifndef RECSPLIT_LOCATOR_STATE_H
#define RECSPLIT_LOCATOR_STATE_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "newline.h"

namespace recsplit {

// Ranges handed to the locator at most, so that its scan state can always be
// sized before a call: one range deepens nesting or a backslash run by at
// most its length.
constexpr std::size_t kLocatorStep = std::size_t{16} << 10;

struct LocatorState {
  int pathProgress = 0;
  int keyPartLength = 0;
  bool keyPartMatches = false;
  int symbolCount = 0;
  bool insideString = false;
  int backslashCount = 0;
  JsonArrayParsingResult result = NewLineFound;
  std::vector<JsonControlSymbol> symbols;
  std::vector<int> backslashPositions;
  std::vector<int> backslashBufferIds;

  // Room for everything one range of `length` bytes can add.
  void Reserve(std::size_t length) {
    std::size_t symbolsNeeded = static_cast<std::size_t>(symbolCount) + length + 1;
    if (symbols.size() < symbolsNeeded) symbols.resize(std::max(symbolsNeeded, symbols.size() * 2));
    std::size_t runNeeded = static_cast<std::size_t>(backslashCount) + length + 1;
    if (backslashPositions.size() < runNeeded) {
      std::size_t size = std::max(runNeeded, backslashPositions.size() * 2);
      backslashPositions.resize(size);
      backslashBufferIds.resize(size);
    }
  }
  // A copy of the live part, for replaying a range.
  void CopyLiveTo(LocatorState& to) const {
    to.pathProgress = pathProgress;
    to.keyPartLength = keyPartLength;
    to.keyPartMatches = keyPartMatches;
    to.symbolCount = symbolCount;
    to.insideString = insideString;
    to.backslashCount = backslashCount;
    to.result = result;
    to.symbols.assign(symbols.begin(), symbols.begin() + symbolCount);
    to.backslashPositions.assign(backslashPositions.begin(), backslashPositions.begin() + backslashCount);
    to.backslashBufferIds.assign(backslashBufferIds.begin(), backslashBufferIds.begin() + backslashCount);
  }
  void RestoreFrom(LocatorState const& from) {
    pathProgress = from.pathProgress;
    keyPartLength = from.keyPartLength;
    keyPartMatches = from.keyPartMatches;
    symbolCount = from.symbolCount;
    insideString = from.insideString;
    backslashCount = from.backslashCount;
    result = from.result;
    std::copy(from.symbols.begin(), from.symbols.end(), symbols.begin());
    std::copy(from.backslashPositions.begin(), from.backslashPositions.end(), backslashPositions.begin());
    std::copy(from.backslashBufferIds.begin(), from.backslashBufferIds.end(), backslashBufferIds.begin());
  }
};

}  // namespace recsplit

#endif  // RECSPLIT_LOCATOR_STATE_H

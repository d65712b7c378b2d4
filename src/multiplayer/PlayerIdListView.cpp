/*
 * Searches the ids one by one, decoding each from the message bytes; an empty view gives false.
 */
#include "multiplayer/PlayerIdListView.h"

namespace multiplayer {

bool PlayerIdListView::Contains(PlayerId id) const {
  for (const PlayerId each : *this) {
    if (each == id) return true;
  }
  return false;
}

}  // namespace multiplayer

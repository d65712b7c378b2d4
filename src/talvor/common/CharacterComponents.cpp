/*
 * Starts a new character at running pace with an empty, non-null nickname, assigning the members
 * directly.
 */
#include "talvor/common/CharacterComponents.h"

namespace talvor {

MainCharacterComponent MainCharacterComponent::MakeDefault() {
  MainCharacterComponent c;
  c.moveSpeedLevel = MoveSpeedLevel::Run;
  c.moveSpeedState = MoveSpeedLevel::Run;
  c.characterNickname = std::string();
  return c;
}

}  // namespace talvor

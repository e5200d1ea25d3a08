#include "shell/uSwitches.h"

namespace ferrodisk {

// Linear scan that returns the first row matching both Name and Command bit. Command 0 takes the
// first row of a twice-listed name.
const TSwitchInfo* FindSwitch(std::string_view Name, unsigned Command) {
  for (const TSwitchInfo& S : kSwitches)
    if (S.Name == Name && (Command == 0 || (S.Commands & Command) != 0)) return &S;
  return nullptr;
}

// "list" and unknown words give 0.
unsigned CommandBit(std::string_view CommandName) {
  if (CommandName.empty()) return csMain;
  if (CommandName == "start") return csStart;
  if (CommandName == "stop") return csStop;
  if (CommandName == "new") return csNew;
  if (CommandName == "set") return csSet;
  if (CommandName == "delete") return csDelete;
  return 0;
}

}  // namespace ferrodisk

// Connect steps not built yet. The session setup, server probing, mounting and keep-alive units
// replace these bodies with the real work (and remove them here); until then a connect fails
// cleanly with a recorded error.
#include "engine/uHandler.h"

namespace ferrodisk {

}  // namespace ferrodisk

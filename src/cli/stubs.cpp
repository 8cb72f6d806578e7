// Handlers of the task, board and review commands until they are built.
#include "cli/commands.h"

namespace ludra::cli {

Status RunTaskAdd(App& app, Args args) { return NotBuilt(app, args); }
Status RunTaskDone(App& app, Args args) { return NotBuilt(app, args); }
Status RunTaskProject(App& app, Args args) { return NotBuilt(app, args); }
Status RunLand(App& app, Args args) { return NotBuilt(app, args); }
Status RunBoard(App& app, Args args) { return NotBuilt(app, args); }
Status RunReview(App& app, Args args) { return NotBuilt(app, args); }

}  // namespace ludra::cli

// The command handlers the dispatcher's table names. Each gets the arguments after the words
// that selected it and returns its failure, which the dispatcher prints and turns into status 1.
#pragma once

#include "cli/app.h"

namespace ludra::cli {

// Tasks and the board.
Status RunTaskAdd(App& app, Args args);
Status RunTaskDone(App& app, Args args);
Status RunTaskProject(App& app, Args args);
Status RunLand(App& app, Args args);
Status RunBoard(App& app, Args args);

// Reviews: "list", "show", "claim", "approve", "reject" are chosen by the handler.
Status RunReview(App& app, Args args);

}  // namespace ludra::cli

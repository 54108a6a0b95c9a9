#pragma once

namespace cloudsim {

class Router;
struct SimContext;

// The simulator's own endpoints under /_sim/, for tests and the demo:
//   GET    /_sim/health            {"ok": true}
//   GET    /_sim/requests          every recorded request ({"requests": [...]})
//   DELETE /_sim/requests          forget them
//   GET    /_sim/faults            faults still waiting
//   POST   /_sim/faults            add one fault object, or {"faults": [...]}
//   DELETE /_sim/faults            drop every waiting fault
//   GET    /_sim/audio/<sha256>    what a produced audio holds (texts and times of its parts)
// The chat service adds /_sim/chat/script (chat_service.h), the search services
// /_sim/search/… (search_service.h).
void register_control_routes(Router& router, SimContext& sim);

} // namespace cloudsim

#pragma once

// The pipeline's steps wired to the modules of this build. The wiring lives here, above every
// subsystem, because the modules that do the work themselves build on the pipeline's retry
// budget and production slots.

#include "pipeline/step_services.h"

namespace tellvane::launcher {

// Steps whose module is not part of the build throw StepUnavailable naming the step.
pipeline::StepServices production_step_services();

} // namespace tellvane::launcher

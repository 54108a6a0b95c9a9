#pragma once

namespace tellvane::testing {

// The first port of a run of `count` consecutive free loopback ports, chosen away from the
// workbench's default range so tests never meet a real instance.
int free_port_run(int count);

} // namespace tellvane::testing

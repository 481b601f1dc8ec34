// Binding the daemon to one processor (-c). A port provides
// cpu_bind_calling_thread in cpu_binding_<system>.cc, with the system's
// affinity call.
//
// Thread safety: the main thread at start-up, before the other threads
// exist, which inherit the binding.
#pragma once

namespace tarnstock {

// Binds the calling thread to processor cpu (the first is 0). 0 on success;
// an error number when the processor does not exist or the system refuses.
int cpu_bind_calling_thread(int cpu);

}  // namespace tarnstock

import { useIntervalFn, useNow } from '@vueuse/core'

// The current time, once a second: enough for elapsed times, without a redraw every frame.
export function useClock() {
  return useNow({ scheduler: (cb) => useIntervalFn(cb, 1000) })
}

import { defineStore } from 'pinia'
import { markRaw, reactive } from 'vue'
import { jobs as api, type ChannelMode, type Job, type JobStatus } from '@/api'
import {
  applyChunk,
  createProgress,
  finishProgress,
  splitLines,
  type JobOutcome,
  type ProductionProgress,
} from '@/lib/production'

// What the production tab shows of a topic's latest job, kept while the topic is open so that
// switching tabs does not lose the live view.
export interface JobView {
  job: Job | null
  mode: ChannelMode
  progress: ProductionProgress
  log: { lines: string[] } // not reactive: thousands of lines; logVersion announces changes
  logVersion: number
  streaming: boolean
  outcome: JobOutcome | null
  replayed: boolean // lines came from the stored log of a job this server no longer runs
  close: (() => void) | null
}

const MAX_LOG_LINES = 20000

function requestedSteps(job: Job | null): string[] | null {
  return job ? job.steps.split(/\s+/).filter(Boolean) : null
}

function outcomeOf(status: JobStatus | undefined): JobOutcome | null {
  return status === 'succeeded' || status === 'failed' || status === 'cancelled' ? status : null
}

export const useJobsStore = defineStore('jobs', () => {
  const views = reactive<Record<number, JobView>>({})

  function fresh(job: Job | null, mode: ChannelMode): JobView {
    return {
      job,
      mode,
      progress: createProgress(mode, requestedSteps(job)),
      log: markRaw({ lines: [] }),
      logVersion: 0,
      streaming: false,
      outcome: outcomeOf(job?.status),
      replayed: false,
      close: null,
    }
  }

  function view(projectId: number): JobView | undefined {
    return views[projectId]
  }

  async function settle(projectId: number) {
    const v = views[projectId]
    if (!v) return
    const latest = await api.latest(projectId).catch(() => null)
    if (latest?.job && latest.job.id === v.job?.id) v.job = latest.job
    v.outcome = outcomeOf(v.job?.status) ?? 'failed'
    finishProgress(v.progress, v.outcome, Date.now())
  }

  function follow(projectId: number, job: Job, replayed = false) {
    const v = views[projectId]!
    v.close?.()
    v.streaming = true
    v.replayed = replayed
    v.close = api.events(job.id, {
      // A reconnect sends the whole history again: start the view afresh.
      onOpen: () => {
        v.progress = createProgress(v.mode, requestedSteps(job))
        v.log.lines.length = 0
        v.logVersion++
      },
      onEvent: (event) => {
        if (event.line) {
          // The start answer said "queued"; output means the child is running.
          if (v.job?.status === 'queued') v.job.status = 'running'
          const lines = splitLines(event.line)
          applyChunk(v.progress, event.line, Date.now())
          for (const line of lines) v.log.lines.push(line)
          if (v.log.lines.length > MAX_LOG_LINES) v.log.lines.splice(0, v.log.lines.length - MAX_LOG_LINES)
          v.logVersion++
        }
        if (event.done) {
          v.streaming = false
          v.close = null
          void settle(projectId)
        }
      },
    })
  }

  // The latest job of a topic, replayed and then followed live while it runs.
  async function attach(projectId: number, mode: ChannelMode) {
    const existing = views[projectId]
    if (existing?.streaming) return
    const latest = await api.latest(projectId)
    views[projectId] = fresh(latest.job, mode)
    if (!latest.job) return
    if (latest.running || latest.log_available) {
      views[projectId]!.outcome = latest.running ? null : outcomeOf(latest.job.status)
      follow(projectId, latest.job, !latest.running)
    }
  }

  async function start(projectId: number, mode: ChannelMode, steps: string[], allowIncompleteVideo: boolean) {
    const job = await api.start(projectId, { steps, allow_incomplete_video: allowIncompleteVideo })
    views[projectId]?.close?.()
    views[projectId] = fresh(job, mode)
    views[projectId]!.outcome = null
    follow(projectId, job)
    return job
  }

  async function cancel(projectId: number) {
    const v = views[projectId]
    if (!v?.job) return null
    return api.cancel(v.job.id)
  }

  function detach(projectId: number) {
    const v = views[projectId]
    if (!v) return
    v.close?.()
    delete views[projectId]
  }

  return { views, view, attach, start, cancel, detach }
})

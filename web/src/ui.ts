import { ApiError, isAbort, type JobStatus } from '@/api'
import { appData } from '@/boot'
import { whenIdle } from '@/lib/idle'
import { settingKeyIn } from '@/lib/setupGuide'

const messages = () => import('@/lib/messages')
// Fetched once the page has shown, so that the first message does not wait for it.
whenIdle(() => void messages())

// The settings page, opened at the setting `key`.
export function settingPath(key: string) {
  return `/config?key=${encodeURIComponent(key)}`
}

// The setting an error message names (a missing or refused key), if any.
export function settingToFix(message: string): string | null {
  return settingKeyIn(message, appData.secretKeys)
}

// Errors from the API are shown with the server's own words; one that names a setting offers to
// go and fix it.
export function showError(error: unknown, title = '操作失败') {
  if (isAbort(error)) return
  const text = error instanceof ApiError ? error.message : error instanceof Error ? error.message : String(error)
  const key = settingToFix(text)
  void messages()
    .then(async ({ ElMessageBox }) => {
      if (!key) return ElMessageBox.alert(text, title, { type: 'error', confirmButtonText: '知道了' })
      await ElMessageBox.confirm(text, title, {
        type: 'error',
        confirmButtonText: `去设置 ${key}`,
        cancelButtonText: '知道了',
      })
      const { router } = await import('@/router')
      await router.push(settingPath(key))
    })
    .catch(() => undefined)
}

export function toast(message: string, type: 'success' | 'info' | 'warning' = 'success') {
  void messages().then(({ ElMessage }) => ElMessage({ message, type, grouping: true }))
}

// Destructive actions ask first; resolves to whether the user agreed.
export async function confirmAction(message: string, title: string, confirmText: string): Promise<boolean> {
  const { ElMessageBox } = await messages()
  try {
    await ElMessageBox.confirm(message, title, {
      type: 'warning',
      confirmButtonText: confirmText,
      cancelButtonText: '取消',
      confirmButtonClass: 'el-button--danger',
    })
    return true
  } catch {
    return false
  }
}

export const JOB_STATUS: Record<JobStatus, { label: string; type: 'info' | 'primary' | 'success' | 'danger' | 'warning' }> =
  {
    queued: { label: '排队中', type: 'info' },
    running: { label: '制作中', type: 'primary' },
    succeeded: { label: '已完成', type: 'success' },
    failed: { label: '失败', type: 'danger' },
    cancelled: { label: '已停止', type: 'warning' },
  }

const pad = (n: number) => String(n).padStart(2, '0')

// Times from the API are seconds since the epoch.
export function formatTime(seconds: number | null | undefined): string {
  if (!seconds) return '—'
  const d = new Date(seconds * 1000)
  const now = new Date()
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`
  if (d.toDateString() === now.toDateString()) return `今天 ${hm}`
  const y = d.getFullYear() === now.getFullYear() ? '' : `${d.getFullYear()}-`
  return `${y}${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hm}`
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`
}

export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000))
  if (s < 60) return `${s} 秒`
  const m = Math.floor(s / 60)
  return m < 60 ? `${m} 分 ${pad(s % 60)} 秒` : `${Math.floor(m / 60)} 小时 ${pad(m % 60)} 分`
}

// A media address from the API with the download switch.
export function downloadUrl(url: string): string {
  return url + (url.includes('?') ? '&' : '?') + 'download=1'
}

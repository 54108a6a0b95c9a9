// What the update check means for the header notice and the news page.

import type { UpdateResult } from '@/api/update'

// localStorage key under which the version whose notice the user closed is kept.
export const DISMISSED_UPDATE_KEY = 'tellvane.update.dismissed'

// The header shows a notice only for a release worth interrupting for, and not again for a
// version the user already closed; a later version shows again.
export function noticeVersion(result: UpdateResult | null, dismissed: string | null): string | null {
  const remote = result?.remote
  if (!result?.update_available || !remote) return null
  if (remote.recommend !== 'recommended' && remote.recommend !== 'important') return null
  if (dismissed === remote.version) return null
  return remote.version
}

export type CheckState =
  | { kind: 'development' }
  | { kind: 'failed'; error: string }
  | { kind: 'update'; version: string }
  | { kind: 'current' }

// One line the news page shows about the last check.
export function checkState(result: UpdateResult): CheckState {
  if (result.current_version === null) return { kind: 'development' }
  if (!result.manifest_ok || !result.remote) return { kind: 'failed', error: result.manifest_error || '未知错误' }
  if (result.update_available) return { kind: 'update', version: result.remote.version }
  return { kind: 'current' }
}

export function checkStateText(state: CheckState): string {
  switch (state.kind) {
    case 'development':
      return '开发版本不检查更新'
    case 'failed':
      return `检查更新失败：${state.error}`
    case 'update':
      return `有新版本 ${state.version} 可以下载`
    case 'current':
      return '已是最新版本'
  }
}

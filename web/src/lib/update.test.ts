import { describe, expect, it } from 'vitest'
import type { ReleaseManifest, UpdateResult } from '@/api/update'
import { checkState, checkStateText, noticeVersion } from './update'

const remote = (over: Partial<ReleaseManifest> = {}): ReleaseManifest => ({
  version: '2.0.0',
  recommend: 'recommended',
  title: 'Tellvane 2.0',
  highlights: ['更快的导出'],
  download_url: 'https://dl.example/2.0.0',
  changelog_url: 'https://example.com/log',
  previous: null,
  ...over,
})

const result = (over: Partial<UpdateResult> = {}): UpdateResult => ({
  current_version: '1.0.0',
  update_available: true,
  manifest_ok: true,
  manifest_error: null,
  remote: remote(),
  ...over,
})

describe('the header notice', () => {
  const cases: Array<{ name: string; result: UpdateResult | null; dismissed: string | null; want: string | null }> = [
    { name: 'a recommended update', result: result(), dismissed: null, want: '2.0.0' },
    { name: 'an important update', result: result({ remote: remote({ recommend: 'important' }) }), dismissed: null, want: '2.0.0' },
    { name: 'an optional update stays quiet', result: result({ remote: remote({ recommend: 'optional' }) }), dismissed: null, want: null },
    { name: 'closed for this version', result: result(), dismissed: '2.0.0', want: null },
    { name: 'closed for an older version', result: result(), dismissed: '1.5.0', want: '2.0.0' },
    { name: 'no update', result: result({ update_available: false }), dismissed: null, want: null },
    { name: 'no answer yet', result: null, dismissed: null, want: null },
  ]
  for (const c of cases) it(c.name, () => expect(noticeVersion(c.result, c.dismissed)).toBe(c.want))
})

describe('the news page status', () => {
  const cases: Array<{ name: string; result: UpdateResult; want: string }> = [
    {
      name: 'a development run',
      result: result({ current_version: null, update_available: false, manifest_ok: false, remote: null }),
      want: '开发版本不检查更新',
    },
    {
      name: 'a failed check shows its error',
      result: result({ update_available: false, manifest_ok: false, manifest_error: '直接请求: HTTP 503', remote: null }),
      want: '检查更新失败：直接请求: HTTP 503',
    },
    { name: 'a newer release', result: result(), want: '有新版本 2.0.0 可以下载' },
    { name: 'up to date', result: result({ update_available: false }), want: '已是最新版本' },
  ]
  for (const c of cases) it(c.name, () => expect(checkStateText(checkState(c.result))).toBe(c.want))
})

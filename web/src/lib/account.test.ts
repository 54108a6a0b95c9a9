import { describe, expect, it } from 'vitest'
import type { CloudPull, LocalConfig } from '@/api/account'
import { compareConfig, stateTag, type FileState } from './account'

const local = (files: LocalConfig['files']): LocalConfig => ({ channel: '我的频道', files })
const cloud = (files: { manifest?: string; prompt?: string; env_safe?: string }): CloudPull => ({
  config: { current_revision: 3 },
  files: Object.fromEntries(Object.entries(files).map(([name, content]) => [name, { content }])),
})

describe('comparing this computer with a cloud revision', () => {
  const cases: Array<{ name: string; local: LocalConfig | null; cloud: CloudPull | null; want: Record<string, FileState> }> = [
    {
      name: 'each file on both sides, one edited',
      local: local({ manifest: '{"a": 1}\n', prompt: '本机提示词', env: 'X=1\n' }),
      cloud: cloud({ manifest: '{"a": 1}\n', prompt: '云端提示词', env_safe: 'X=1\n' }),
      want: { manifest: 'same', prompt: 'changed', env: 'same' },
    },
    {
      name: 'the cloud names its settings env_safe, not env',
      local: local({ env: 'X=1\n' }),
      cloud: cloud({ env_safe: 'X=2\n' }),
      want: { manifest: 'absent', prompt: 'absent', env: 'changed' },
    },
    {
      name: 'a file on one side only',
      local: local({ manifest: '{}', prompt: '   \n' }),
      cloud: cloud({ prompt: '云端提示词', env_safe: '' }),
      want: { manifest: 'local_only', prompt: 'cloud_only', env: 'absent' },
    },
    {
      name: 'line endings and a final newline are no change',
      local: local({ prompt: '第一行\r\n第二行\r\n' }),
      cloud: cloud({ prompt: '第一行\n第二行' }),
      want: { manifest: 'absent', prompt: 'same', env: 'absent' },
    },
    {
      name: 'leading space is a change',
      local: local({ env: 'X=1\n' }),
      cloud: cloud({ env_safe: ' X=1\n' }),
      want: { manifest: 'absent', prompt: 'absent', env: 'changed' },
    },
    {
      name: 'the local side not loaded yet',
      local: null,
      cloud: cloud({ prompt: 'p' }),
      want: { manifest: 'absent', prompt: 'cloud_only', env: 'absent' },
    },
  ]
  for (const c of cases) {
    it(c.name, () => {
      const states = Object.fromEntries(compareConfig(c.local, c.cloud).map((f) => [f.key, f.state]))
      expect(states).toEqual(c.want)
    })
  }

  it('keeps both texts as they are for the panes, blank ones as missing', () => {
    const [manifest, prompt] = compareConfig(local({ manifest: 'L\r\n', prompt: ' ' }), cloud({ manifest: 'C' }))
    expect(manifest).toMatchObject({ local: 'L\r\n', cloud: 'C' })
    expect(prompt).toMatchObject({ local: null, cloud: null })
  })

  it('tags a file as changed whenever applying could touch it or the sides differ', () => {
    const tags = (['same', 'absent', 'changed', 'local_only', 'cloud_only'] as FileState[]).map(stateTag)
    expect(tags).toEqual(['无变化', '无变化', '有变化', '有变化', '有变化'])
  })
})

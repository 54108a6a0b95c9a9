// The pull preview: this computer's configuration against a cloud revision, file by file.

import type { CloudPull, LocalConfig } from '@/api/account'

export type FileKey = 'manifest' | 'prompt' | 'env'

// Where a file stands: on both sides alike or not, on one side only, or on neither.
export type FileState = 'same' | 'changed' | 'local_only' | 'cloud_only' | 'absent'

export interface FileComparison {
  key: FileKey
  title: string
  local: string | null
  cloud: string | null
  state: FileState
}

const FILES: Array<{ key: FileKey; title: string }> = [
  { key: 'manifest', title: '频道设置 manifest.json' },
  { key: 'prompt', title: '频道提示词 prompt.md' },
  { key: 'env', title: '制作参数（不含服务密钥）' },
]

// Both sides leave out a file that is blank, so a blank text is no file at all.
function present(text: string | undefined | null): string | null {
  return text && text.trim() ? text : null
}

// A file saved on Windows or without its final newline is the same file to the user.
function normalised(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/\s+$/, '')
}

export function compareConfig(local: LocalConfig | null, cloud: CloudPull | null): FileComparison[] {
  const localFiles = local?.files ?? {}
  const cloudFiles = cloud?.files ?? {}
  const cloudText: Record<FileKey, string | undefined> = {
    manifest: cloudFiles.manifest?.content,
    prompt: cloudFiles.prompt?.content,
    env: cloudFiles.env_safe?.content,
  }
  return FILES.map(({ key, title }) => {
    const here = present(localFiles[key])
    const there = present(cloudText[key])
    let state: FileState
    if (here === null) state = there === null ? 'absent' : 'cloud_only'
    else if (there === null) state = 'local_only'
    else state = normalised(here) === normalised(there) ? 'same' : 'changed'
    return { key, title, local: here, cloud: there, state }
  })
}

// The tag beside a file's title: whether the two sides differ at all.
export function stateTag(state: FileState): '有变化' | '无变化' {
  return state === 'same' || state === 'absent' ? '无变化' : '有变化'
}

// The update check: the workbench asks the maker's update service for us (no cross-origin
// request from the page) and answers its normalised release manifest.

import { request } from './client'

export type Recommend = 'optional' | 'recommended' | 'important'

export interface PreviousRelease {
  version: string
  download_url: string
  title?: string
  note?: string
}

export interface ReleaseManifest {
  version: string
  recommend: Recommend
  title: string
  highlights: string[]
  download_url: string
  changelog_url: string
  previous: PreviousRelease | null
}

export interface UpdateResult {
  current_version: string | null
  update_available: boolean
  manifest_ok: boolean
  manifest_error: string | null
  remote: ReleaseManifest | null
}

// `force` skips the workbench's five-minute cache.
export function checkForUpdates(force = false): Promise<UpdateResult> {
  return request<UpdateResult>('GET', '/api/update/latest', { query: { force: force ? 1 : 0 } })
}

// The cloud account: device pairing and configuration sync. The workbench talks to the service;
// the device token never reaches the page.

import { request } from './client'

export interface AccountUser {
  id?: string | number
  name?: string
  [key: string]: unknown
}

export interface AccountStatus {
  logged_in: boolean
  user: AccountUser | null
  cloud_base: string
  device_name: string
  app_version: string | null
  sync_choice_made: boolean
}

export interface LoginStart {
  user_code: string
  confirm_url: string
  expires_in: number
  interval: number
}

export type LoginPoll =
  | { status: 'idle' | 'pending' | 'expired' }
  | { status: 'confirmed'; user: AccountUser }

export interface CloudConfig {
  current_revision?: number | null
  [key: string]: unknown
}

export interface CloudFile {
  content: string
}

export interface CloudPull {
  config?: CloudConfig
  files?: { manifest?: CloudFile; prompt?: CloudFile; env_safe?: CloudFile }
  [key: string]: unknown
}

// This computer's configuration as a push would send it; `channel` is null without a channel of
// the user's own.
export interface LocalConfig {
  channel: string | null
  files: { env?: string; manifest?: string; prompt?: string }
}

export const account = {
  status: () => request<AccountStatus>('GET', '/api/account/status'),
  startLogin: () => request<LoginStart>('POST', '/api/account/login/start'),
  pollLogin: () => request<LoginPoll>('POST', '/api/account/login/poll'),
  configStatus: () => request<Record<string, unknown>>('GET', '/api/account/config/status'),
  setSync: (enabled: boolean) =>
    request<Record<string, unknown>>('POST', '/api/account/config/sync-enabled', { json: { sync_enabled: enabled } }),
  push: (baseRevision: number | null = null) =>
    request<{ config?: CloudConfig }>('POST', '/api/account/config/push', { json: { base_revision: baseRevision } }),
  pull: (revision?: number) => request<CloudPull>('GET', '/api/account/config/pull', { query: { revision } }),
  local: () => request<LocalConfig>('GET', '/api/account/config/local'),
  apply: (revision: number | null) =>
    request<{ ok: boolean; config: CloudConfig }>('POST', '/api/account/config/apply-cloud', { json: { revision } }),
  logout: () => request<{ ok: boolean }>('POST', '/api/account/logout'),
}

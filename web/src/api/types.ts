// Requests and answers of the workbench's JSON API.

export type ChannelMode = 'video' | 'article'

export interface Channel {
  key: string
  name: string
  builtin: boolean
  mode: ChannelMode
  generate_cover_landscape: boolean
  generate_cover_portrait: boolean
}

// window.APP_DATA, injected by the server into every entry page.
export interface AppData {
  templates: Channel[]
  secretKeys: string[]
  secretMetadata: Record<string, unknown>
  secretGroups: unknown
  builtinLocked: boolean
  builtinKeys: string[]
  appVersion?: string
  // Running from an installer's copy rather than a source checkout.
  installed: boolean
  // Set when the workbench was started as a try-out against the local service simulator.
  demoMode?: boolean
  // Voice id → address of its sample, for the voices that have one.
  voicePreviews?: Record<string, string>
  // The project list, with the workbench page only.
  projects?: Project[]
  // Which settings are filled in, with the workbench page only (its first-run guide).
  settingsStatus?: Record<string, SettingStatus>
}

export type JobStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'

export interface Project {
  id: number
  topic_name: string
  template: string
  created_at: number
  updated_at: number
  deleted_at: number | null
  sort_order: number
  pinned: number | boolean
  last_job_status?: JobStatus | null
}

export interface ContentSummary {
  title: string
  publish_title: string
  topic_score: string
  content_structure: string
  duration: string
  cover_text: string
  subtitle: string
  hook: string
  alt_titles: string[]
  alt_cover_texts: string[]
  alt_hooks: string[]
  alt_leads: string[]
  golden_first_lines: string[]
  emotion_curve: string
  rhythm_strategy: string
  dialogue_count: number
  scene_count: number
  highlight_count: number
  mode: ChannelMode
  body_len: number
}

export interface ProjectDetail extends Project {
  content: ContentSummary | null
}

export interface CreateProjectRequest {
  topic_name: string
  template: string
  brief: string
}

export interface PurgeResult {
  ok: true
  deleted: number
  project_ids: number[]
}

export type UploadSlot = 'images' | 's_00' | 'l' | 'p' | 'bgm'

export interface UploadResult {
  saved: string[]
  slot: UploadSlot
  original?: string
}

export interface FileEntry {
  kind: 'topics' | 'outputs'
  name: string
  relative_path: string
  size: number
  modified_at: number
  url: string
}

export interface FileList {
  topics: FileEntry[]
  outputs: FileEntry[]
}

export interface ReferenceEntry {
  source: string
  query: string
  title: string
  url: string
  snippet: string
  index: number
  has_content: boolean
  content_chars: number
  score: number | null
  low_confidence: boolean
}

export interface ReviewEntry {
  status: 'failed' | 'passed' | 'revised' | null
  changed: boolean
  issues: string[]
  message?: string
  reviewed_at?: number
}

export interface StageTime {
  key: string
  duration_ms: number
}

export interface GenerationTiming {
  started_at: number
  status: 'running' | 'success' | 'error' | 'cancelled'
  finished_at?: number
  duration_ms?: number
  stages?: StageTime[]
  stage?: string
  stage_started_at?: number
}

// A web search without a usable result, or a page that could not be read, met while writing.
export interface SearchNotice {
  tool: string
  target: string
  detail: string
}

export interface GenerateRequest {
  brief: string | null
  tavily_topic: string | null
}

export interface GenerateResult {
  path: string
  summary: ContentSummary | null
  references: ReferenceEntry[]
  search_notices: SearchNotice[]
  content_review: ReviewEntry | null
}

// While running: where the generation is; afterwards: the stored timing of the last one.
export interface GenerateStatus {
  running: boolean
  cancelling: boolean
  started_at?: number
  stage?: string
  stage_started_at?: number
  stages?: StageTime[]
  search_notices?: SearchNotice[]
  content_generate?: GenerationTiming
}

export interface GenerateCancel {
  ok: true
  already_done?: boolean
  already_cancelling?: boolean
}

export interface ReferenceText {
  index: number
  content: string
  content_chars: number
}

export interface ContentState {
  exists: boolean
  content: string
  summary: ContentSummary | null
  references: ReferenceEntry[]
  content_review: ReviewEntry | null
  brief: string
  // The file the material was read from: brief.md, or a brief.txt / source.md / source.txt kept
  // by hand. What the page saves goes to brief.md.
  brief_file: string
  tavily_topic: string
  modified_at: number | null
  generating: boolean
  content_generate: GenerationTiming | null
}

export interface Job {
  id: number
  project_id: number
  status: JobStatus
  steps: string
  dry_run: number | boolean
  return_code: number | null
  started_at: number | null
  finished_at: number | null
  created_at: number
}

export interface JobCreate {
  steps: string[] | null
  dry_run?: boolean
  allow_incomplete_video?: boolean
}

export interface LatestJob {
  job: Job | null
  running: boolean
  log_available: boolean
}

export interface CancelResult {
  ok: true
  already_done?: boolean
  already_cancelling?: boolean
  removed: string[]
}

// One server-sent event of a job's stream.
export interface JobEvent {
  line: string
  done: boolean
}

export interface Ok {
  ok: true
}

// The edit form of a channel, every value as the page shows it ("" = follow the global setting).
export interface ChannelForm {
  key: string
  name: string
  brand_name: string
  default_disclaimer: string
  release_tags: string
  prompt: string
  cover_footnote_line_1: string
  cover_footnote_line_2: string
  cover_style: string
  version: string
  mode: string
  voice_mode: string
  tts_speaker_1: string
  tts_speaker_2: string
  tts_random_order: string
  tts_action: string
  tts_speech_rate: string
  tts_engine: string
  tts_voice_instruction: string
  generate_cover_landscape: boolean
  generate_cover_portrait: boolean
  builtin: boolean
  builtin_locked: boolean
}

export interface ChannelSaved {
  key: string
  name: string
  builtin: boolean
}

export interface FolderOpened {
  ok: true
  path: string
  key?: string
}

// The settings page: one row of the settings table, its group, and what the file holds.
export interface SettingOption {
  value: string
  label: string
}

export interface SettingMeta {
  key: string
  label: string
  required: boolean
  secret: boolean
  default: string
  description: string
  group: string
  options: SettingOption[]
  allow_custom: boolean
  widget: '' | 'hidden' | 'tts-voice' | string
}

export interface SettingGroup {
  key: string
  label: string
  description: string
}

// Service keys come only masked ("...abcd"); other settings also with their value.
export interface SettingStatus {
  configured: boolean
  masked: string
  value?: string
}

// A settings group whose keys can be tried against its service; `cost` is empty when trying is free.
export interface ServiceTest {
  group: string
  cost: string
}

export interface ServiceTestResult {
  ok: boolean
  message: string
}

export interface SettingsState {
  keys: string[]
  metadata: SettingMeta[]
  groups: SettingGroup[]
  status: Record<string, SettingStatus>
}

export interface DataLocation {
  active_dir: string
  default_dir: string
  configured_dir: string
  is_custom: boolean
  custom_unreachable: boolean
  size_bytes: number
  free_bytes: number
  pending_restart: boolean
}

// The products-folder move: one for the process, running on the server after the request.
export type MigrationStatusName = 'idle' | 'running' | 'done' | 'error'

export interface MigrationStatus {
  status: MigrationStatusName
  phase: string
  copied_bytes: number
  total_bytes: number
  source: string
  target: string
  message: string
  needs_restart: boolean
}

export interface MigrationStarted {
  ok: true
  source: string
  target: string
  total_bytes: number
}

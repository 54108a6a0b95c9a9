// The one way the application talks to the workbench: JSON in and out, and every failure as an
// ApiError carrying the server's "detail".

export class ApiError extends Error {
  readonly status: number // 0 when the server could not be reached
  readonly detail: unknown // the "detail" member as sent: a text, an object with "code", a list
  readonly code: string | null

  constructor(status: number, detail: unknown) {
    super(detailText(detail))
    this.name = 'ApiError'
    this.status = status
    this.detail = detail
    this.code = isRecord(detail) && typeof detail.code === 'string' ? detail.code : null
  }

  // A member of an object detail, such as "suggested_name".
  field(name: string): unknown {
    return isRecord(this.detail) ? this.detail[name] : undefined
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// The text to show for a detail: a message as it is; an object's own message; the field errors of
// a refused request body joined.
export function detailText(detail: unknown): string {
  if (typeof detail === 'string') return detail
  if (Array.isArray(detail))
    return detail.map((d) => (isRecord(d) && typeof d.msg === 'string' ? d.msg : JSON.stringify(d))).join('；')
  if (isRecord(detail)) {
    for (const key of ['detail', 'message']) if (typeof detail[key] === 'string') return detail[key] as string
    if (typeof detail.code === 'string') return detail.code
  }
  return JSON.stringify(detail)
}

async function errorFrom(response: Response): Promise<ApiError> {
  const text = await response.text().catch(() => '')
  try {
    const body: unknown = JSON.parse(text)
    if (isRecord(body) && 'detail' in body) return new ApiError(response.status, body.detail)
  } catch {
    // not JSON: fall through to the status line
  }
  return new ApiError(response.status, text.trim() || `${response.status} ${response.statusText}`)
}

function unreachable(error: unknown): ApiError {
  const reason = error instanceof Error ? error.message : String(error)
  return new ApiError(0, `无法连接工作台服务：${reason}`)
}

export interface RequestOptions {
  query?: Record<string, string | number | undefined>
  json?: unknown
  signal?: AbortSignal
}

export function withQuery(path: string, query?: RequestOptions['query']): string {
  if (!query) return path
  const params = new URLSearchParams()
  for (const [k, v] of Object.entries(query)) if (v !== undefined) params.set(k, String(v))
  const qs = params.toString()
  return qs ? `${path}?${qs}` : path
}

export async function request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const init: RequestInit = { method, signal: options.signal, headers: { Accept: 'application/json' } }
  if (options.json !== undefined) {
    init.body = JSON.stringify(options.json)
    init.headers = { ...init.headers, 'Content-Type': 'application/json' }
  }
  let response: Response
  try {
    response = await fetch(withQuery(path, options.query), init)
  } catch (error) {
    if (error instanceof DOMException && error.name === 'AbortError') throw error
    throw unreachable(error)
  }
  if (!response.ok) throw await errorFrom(response)
  const text = await response.text()
  return (text ? JSON.parse(text) : null) as T
}

// A file served by the workbench (a media address from the API), as text.
export async function fetchText(url: string, signal?: AbortSignal): Promise<string> {
  let response: Response
  try {
    response = await fetch(url, { signal })
  } catch (error) {
    if (error instanceof DOMException && error.name === 'AbortError') throw error
    throw unreachable(error)
  }
  if (!response.ok) throw await errorFrom(response)
  return response.text()
}

// A multipart upload with its progress (fetch cannot report the progress of a request body).
export function upload<T>(
  path: string,
  form: FormData,
  onProgress?: (fraction: number) => void,
  signal?: AbortSignal,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', path)
    xhr.setRequestHeader('Accept', 'application/json')
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total)
    }
    xhr.onload = () => {
      let body: unknown = null
      try {
        body = xhr.responseText ? JSON.parse(xhr.responseText) : null
      } catch {
        body = xhr.responseText
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(body as T)
      else if (isRecord(body) && 'detail' in body) reject(new ApiError(xhr.status, body.detail))
      else reject(new ApiError(xhr.status, String(body || `${xhr.status} ${xhr.statusText}`)))
    }
    xhr.onerror = () => reject(new ApiError(0, '无法连接工作台服务：上传中断'))
    xhr.onabort = () => reject(new DOMException('上传已取消', 'AbortError'))
    signal?.addEventListener('abort', () => xhr.abort(), { once: true })
    xhr.send(form)
  })
}

export function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === 'AbortError'
}

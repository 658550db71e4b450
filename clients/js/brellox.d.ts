// Types of brellox.mjs. The messages themselves are described in docs/protocol.md.

export const HOST: 'io.brellox.companion';
export const PROTOCOL: 2;
/** Client-side code: the port closed before the request was answered. */
export const DISCONNECTED: 'disconnected';
/** Client-side code: a chunk frame arrived out of order. */
export const PROTOCOL_ERROR: 'protocol_error';

export type ErrorCode =
  | 'bad_request' | 'unknown_request' | 'unpaired' | 'pairing_refused' | 'cli_missing'
  | 'cli_unsupported' | 'install_failed' | 'checksum_mismatch' | 'signed_out' | 'signin_failed'
  | 'wrong_auth' | 'not_entitled' | 'quota_exhausted' | 'rate_limited' | 'overloaded'
  | 'cli_hung' | 'cli_crashed' | 'cancelled' | 'turn_too_large' | 'mcp_unreachable' | 'busy'
  | 'update_failed' | 'unknown' | typeof DISCONNECTED | typeof PROTOCOL_ERROR;

export class CompanionError extends Error {
  constructor(code: ErrorCode | string, init?: { retryable?: boolean; detail?: string;
    resetsAt?: string; id?: string });
  readonly code: ErrorCode | string;
  /** Whether trying again may help (the catalog's flag; true for "disconnected"). */
  readonly retryable: boolean;
  /** Free text for diagnosis, at most 300 bytes; not for the user. */
  readonly detail: string;
  /** When a plan or rate limit is expected to reset, RFC 3339 UTC. */
  readonly resetsAt?: string;
  readonly id: string;
  static fromEnvelope(m: ErrorEnvelope): CompanionError;
}

export type CliId = 'claude-code' | 'codex';

export interface ErrorEnvelope {
  v: 2; type: 'error'; code: string; retryable: boolean; id?: string; resetsAt?: string;
  detail?: string;
}

export interface ChunkFrame { v: 2; id: string; type: 'chunk'; part: number; of: number; data: string }

export type CompanionEvent =
  | { kind: 'text_delta'; text: string }
  | { kind: 'tool_call'; toolName: string }
  | { kind: 'tool_start'; toolId: string; toolName: string; input: unknown }
  | { kind: 'tool_progress'; message: string; toolId?: string }
  | { kind: 'tool_result'; toolId: string; toolName: string; content: unknown; isError: boolean }
  | { kind: 'message'; role: 'assistant' | 'user'; content: unknown[] }
  | { kind: 'rate_limit'; status: string; resetsAt?: string; usedPercent?: number }
  | { kind: 'progress'; stage: string; message?: string; percent?: number };

export interface Hello {
  protocol: 2;
  companionVersion: string;
  os: string;
  arch: string;
  /** The request types this companion serves, with "cancel" and "chunk". */
  capabilities: string[];
  paired: boolean;
  challenge: string;
  minExtensionVersion: string;
  /** Added by the client: whether this port is authenticated. */
  authenticated: boolean;
  /** Added by the client: this extension's version is below minExtensionVersion. */
  extensionOutdated: boolean;
}

export interface QuotaWindow { kind: string; usedPercent?: number; resetsAt?: string }
export interface CliStatus {
  installed: boolean;
  source: 'managed' | 'existing' | 'package_manager' | null;
  path: string | null;
  version: string | null;
  supported: boolean;
  lockdown: 'ok' | 'failed' | 'unknown';
  auth: { state: 'signed_in' | 'signed_out' | 'wrong_auth' | 'unknown'; account: string | null;
    plan: string | null; method: string | null };
  quota: { state: 'known' | 'exhausted' | 'unknown'; windows: QuotaWindow[]; observedAt?: string };
}
export interface Status { clis: Record<CliId, CliStatus> }

export interface Image { media_type: 'image/jpeg' | 'image/png' | 'image/webp' | 'image/gif'; data: string }
export interface TurnParams {
  cli: CliId; system: string; prompt: string; images?: Image[];
  mcp: { url: string; token: string }; limits?: { maxTurns?: number };
}
export interface TurnResult { usage?: { inputTokens: number; outputTokens: number } }
export interface RunParams { cli: CliId; system: string; text: string; images?: Image[]; schema?: unknown }
/** `text` without a schema, `json` with one. */
export interface RunResult { text?: string; json?: unknown }

/** A running request: await `result`, or iterate its events with for await. */
export interface Request<R> extends AsyncIterable<CompanionEvent> {
  readonly id: string;
  readonly type: string;
  readonly result: Promise<R>;
  /** Asks the companion to stop it; `result` then rejects with code "cancelled". */
  cancel(): void;
}

export interface Storage {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  remove(key: string): Promise<void>;
}

/** The part of chrome.runtime.Port the client uses. */
export interface PortLike {
  postMessage(message: unknown): void;
  disconnect(): void;
  onMessage: { addListener(f: (message: any) => void): void };
  onDisconnect: { addListener(f: () => void): void };
}

export interface CompanionOptions {
  connect?: () => PortLike;
  storage?: Storage;
  extensionVersion?: string;
  /** Close the port after this many ms without a running request (default 30000; 0: never). */
  idleMs?: number;
  storageKey?: string;
  /** Frames that match no running request, such as an error without id. */
  onUnmatched?: (message: unknown) => void;
}

export interface RequestOptions { onEvent?: (event: CompanionEvent, seq: number) => void }

export class Companion {
  constructor(options?: CompanionOptions);
  readonly info: Hello | null;
  readonly authenticated: boolean;
  /** Opens the port, says hello and authenticates when paired. Does not pair. */
  connect(): Promise<Hello>;
  /** Pairs this profile (the companion asks the user in a dialog), then authenticates. */
  pair(brelloxUser?: string): Promise<Hello>;
  request<R = unknown>(type: string, params?: object, options?: RequestOptions): Request<R>;
  status(): Promise<Status>;
  turn(params: TurnParams, options?: RequestOptions): Request<TurnResult>;
  run(params: RunParams): Promise<RunResult>;
  install(cli: CliId, strategy: 'managed' | 'package_manager' | 'existing',
    options?: RequestOptions): Request<CliStatus>;
  signin(cli: CliId, options?: RequestOptions): Request<CliStatus>;
  signout(cli: CliId): Promise<CliStatus>;
  update(options?: RequestOptions): Request<{ version: string }>;
  diagnostics(): Promise<{ lines: string[] }>;
  uninstall(removeClis?: boolean): Promise<{ ok: true }>;
  setMcpToken(turn: Request<TurnResult> | string, token: string): void;
  /** Closes the port: the companion cancels what runs; pending requests reject "disconnected". */
  close(): void;
}

export class Reassembler {
  /** The whole message, or undefined while parts are missing; throws on a part out of order. */
  push(frame: object): object | undefined;
}

/** Compares dotted versions part by part as numbers: -1, 0 or 1. */
export function compareVersions(a: string, b: string): -1 | 0 | 1;
export function mac(secret: string, challenge: string): Promise<string>;
export function b64url(bytes: Uint8Array): string;
export function unb64url(text: string): Uint8Array;
export function newSecret(): string;
export function newProfileId(): string;
export function chromeStorage(area?: unknown): Storage;
export function memoryStorage(): Storage;

// Helpers of the certificate pages.

// The file name under which the server writes and serves a CA's CRL: every
// character outside A–Z, a–z, 0–9, "-" and "_" becomes "_", runs of "_"
// become one, and "_" is cut at both ends.
export function crlFileName(caName: string): string {
  let out = ''
  for (const ch of caName) {
    const c = /^[A-Za-z0-9_-]$/.test(ch) ? ch : '_'
    if (c === '_' && (out === '' || out.endsWith('_'))) continue
    out += c
  }
  if (out.endsWith('_')) out = out.slice(0, -1)
  return out === '' ? '' : `${out}.crl`
}

export interface TreeItem {
  uuid: string
  children?: TreeItem[]
}

// The rows of the issuer tree in display order, each with its depth.
export function flattenTree<T extends TreeItem>(items: T[], depth = 0, out: { item: T; depth: number }[] = []) {
  for (const it of items) {
    out.push({ item: it, depth })
    if (it.children?.length) flattenTree(it.children as T[], depth + 1, out)
  }
  return out
}

// The bytes of a file as Base64, as the import route wants them.
export function toBase64(bytes: Uint8Array): string {
  let s = ''
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(s)
}

// The formats the download route offers for each content.
export const DOWNLOAD_FORMATS: Record<string, string[]> = {
  'cert-only': ['pem', 'der'],
  'cert-key': ['pkcs12', 'pem-bundle', 'pem-separate', 'der-separate'],
  csr: [],
}

// The contents a record can be downloaded as, by its type.
export function downloadContents(certificateType: string): string[] {
  if (certificateType === 'cert-key' || certificateType === 'ca') return ['cert-only', 'cert-key', 'csr']
  if (certificateType === 'cert-only') return ['cert-only']
  return []
}

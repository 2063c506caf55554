// The line of a template error as the template engine writes it:
// "template: NAME:LINE: ..." or "template: NAME:LINE:COL: ...".
export function templateErrorLine(text: string): number | null {
  const m = /template: [^:\s]+:(\d+):/.exec(text)
  return m ? Number(m[1]) : null
}

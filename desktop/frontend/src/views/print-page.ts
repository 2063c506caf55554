// The page rule of a landscape print: one style element in the page head,
// present only while the print view is in landscape.

export const landscapeRule = '@page { size: A4 landscape; margin: 0; }'
const selector = 'style[data-print-orientation="landscape"]'

export function setLandscapeRule(doc: Document, landscape: boolean): void {
  const present = doc.head.querySelector(selector)
  if (landscape && !present) {
    const el = doc.createElement('style')
    el.setAttribute('data-print-orientation', 'landscape')
    el.textContent = landscapeRule
    doc.head.appendChild(el)
  } else if (!landscape && present) {
    for (const el of doc.head.querySelectorAll(selector)) el.remove()
  }
}

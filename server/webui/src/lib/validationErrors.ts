// The field messages of a validation refusal ({"errors": [{"field",
// "message"}]}), by field; replies of another shape give none.
export function validationErrors(body: unknown): Record<string, string> {
  const out: Record<string, string> = {}
  const list = (body as { errors?: unknown })?.errors
  if (!Array.isArray(list)) return out
  for (const e of list) {
    if (e && typeof e.field === 'string' && typeof e.message === 'string') {
      out[e.field] = out[e.field] ? `${out[e.field]}; ${e.message}` : e.message
    }
  }
  return out
}

// What the data-source view selects and starts on its own.
import type { Dataset, Datasource } from '../models'

export interface Choice {
  source: Datasource | null
  dataset: Dataset | null
  // The dataset to start at once, if any.
  start: Dataset | null
}

export function defaultDataset(s: Datasource): Dataset | null {
  return s.datasets.find((d) => d.isDefault) ?? null
}

// After the list arrived: a single source is selected; its only dataset is
// started at once, otherwise its default dataset is preselected.
export function onList(list: Datasource[]): Choice {
  if (list.length !== 1) return { source: null, dataset: null, start: null }
  const s = list[0]
  if (s.datasets.length === 1) return { source: s, dataset: s.datasets[0], start: s.datasets[0] }
  return { source: s, dataset: defaultDataset(s), start: null }
}

// A click on a source selects it alone; its only dataset is started when
// that is the default.
export function onSourceClick(s: Datasource): Choice {
  const only = s.datasets.length === 1 && s.datasets[0].isDefault ? s.datasets[0] : null
  return { source: s, dataset: null, start: only }
}

// A double click selects the source with its default dataset and starts it.
export function onSourceDoubleClick(s: Datasource): Choice {
  const d = defaultDataset(s)
  return { source: s, dataset: d, start: d }
}

export const serverUrlMissingBody = 'Server URL is not configured\n'
export const serverUnreachableBody = 'Failed to connect to server\n'

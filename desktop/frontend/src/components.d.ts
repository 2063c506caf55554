import type PageHeader from './components/PageHeader.vue'
import type TitleBar from './components/TitleBar.vue'

declare module 'vue' {
  export interface GlobalComponents {
    TitleBar: typeof TitleBar
    PageHeader: typeof PageHeader
  }
}

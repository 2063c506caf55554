// The UI kit's theme: the accent as the primary colour, dark mode by the
// root's data-theme.
import { definePreset } from '@primeuix/themes'
import Aura from '@primeuix/themes/aura'

const accent = 'var(--system-accent)'

function scheme(shade: string, contrast: string) {
  return {
    primary: {
      color: accent,
      hoverColor: `color-mix(in srgb, ${accent} 85%, ${shade})`,
      activeColor: `color-mix(in srgb, ${accent} 75%, ${shade})`,
      contrastColor: `color-mix(in srgb, ${accent} 10%, ${contrast})`,
    },
    highlight: {
      background: accent,
      focusBackground: `color-mix(in srgb, ${accent} 85%, ${shade})`,
      color: `color-mix(in srgb, ${accent} 10%, ${contrast})`,
      focusColor: `color-mix(in srgb, ${accent} 10%, ${contrast})`,
    },
  }
}

export const KestovaPreset = definePreset(Aura, {
  semantic: {
    colorScheme: {
      light: scheme('black', 'white'),
      dark: scheme('white', 'black'),
    },
  },
})

export const primeVueOptions = {
  ripple: false,
  theme: { preset: KestovaPreset, options: { darkModeSelector: '[data-theme="dark"]' } },
}

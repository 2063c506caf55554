// The charting library with its styles, loaded only when a chart is drawn.
import uPlot from 'uplot'
import 'uplot/dist/uPlot.min.css'

export default uPlot

// A latency below 80 ms counts as good.
export function latencyColor(latencyMs: number): string {
  return latencyMs < 80 ? '#00ff88' : '#ffaa00';
}

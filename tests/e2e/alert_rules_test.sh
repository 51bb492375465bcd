#!/usr/bin/env bash
# The shipped alert rules (packaging/lorv-alerts.yml) under promtool: a
# syntax check, then `promtool test rules` on series as Debian 12's node
# exporter exports them (node_textfile_mtime_seconds with the file's full
# path in its label, every sample of lorv.prom with the scrape's instance
# and job). Each alert fires when what it watches goes wrong, at the time
# its `for` allows, and stays quiet on healthy series and on other files.
# No daemon: promtool evaluates the rules on the series given.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open optional=promtool work=work
RULES=$LORV_SOURCE_DIR/packaging/lorv-alerts.yml

promtool check rules "$RULES" >"$work/check.log" 2>&1 || fail "promtool check rules: $(cat "$work/check.log")"
pass "promtool check rules accepts $(basename "$RULES")"

PROM=/var/lib/prometheus/node-exporter/lorv.prom
cat >"$work/test.yml" <<EOF
rule_files:
  - $RULES
evaluation_interval: 15s
tests:
  # The timer writes lorv.prom every 15 s for 10 minutes, then stops (its
  # mtime, a time stamp, then stands still); lorv stops answering at 5
  # minutes and the timer writes lorv_up 0 from then on.
  - interval: 15s
    input_series:
      - series: 'node_textfile_mtime_seconds{file="$PROM",instance="gate1:9100",job="node"}'
        values: '0+15x40 600x40'
      - series: 'node_textfile_mtime_seconds{file="lorv.prom",instance="gate2:9100",job="node"}'
        values: '0+15x40 600x40'
      - series: 'node_textfile_mtime_seconds{file="/var/lib/prometheus/node-exporter/other.prom",instance="gate1:9100",job="node"}'
        values: '0x80'
      - series: 'node_textfile_mtime_seconds{file="/var/lib/prometheus/node-exporter/notlorv.prom",instance="gate1:9100",job="node"}'
        values: '0x80'
      - series: 'lorv_up{instance="gate1:9100",job="node"}'
        values: '1x20 0x60'
      - series: 'lorv_up{instance="gate2:9100",job="node"}'
        values: '1x80'
    alert_rule_test:
      - eval_time: 11m
        alertname: LorvMetricsStale
        exp_alerts: []
      - eval_time: 13m
        alertname: LorvMetricsStale
        exp_alerts:
          - exp_labels: {file: "$PROM", instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv metrics on gate1:9100 are not being written (lorv-metrics.timer)"
          - exp_labels: {file: lorv.prom, instance: "gate2:9100", job: node}
            exp_annotations:
              summary: "lorv metrics on gate2:9100 are not being written (lorv-metrics.timer)"
      - eval_time: 5m30s
        alertname: LorvDown
        exp_alerts: []
      - eval_time: 7m
        alertname: LorvDown
        exp_alerts:
          - exp_labels: {instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv on gate1:9100 does not answer: DHCP requests there are dropped or let through as the firewall rule says"

  # Verdicts and the kernel queue.
  - interval: 15s
    input_series:
      - series: 'lorv_requests_total{verdict="denied",instance="gate1:9100",job="node"}'
        values: '0+150x120'
      - series: 'lorv_requests_total{verdict="denied",instance="gate2:9100",job="node"}'
        values: '0+15x120'
      - series: 'lorv_nfqueue_dropped_total{reason="queue_full",instance="gate1:9100",job="node"}'
        values: '0x20 4x100'
      - series: 'lorv_nfqueue_dropped_total{reason="socket_buffer_full",instance="gate1:9100",job="node"}'
        values: '0x120'
    alert_rule_test:
      - eval_time: 20m
        alertname: LorvManyDenied
        exp_alerts:
          - exp_labels: {verdict: denied, instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv on gate1:9100 denies 10 requests/s"
      - eval_time: 6m
        alertname: LorvQueueDrops
        exp_alerts:
          - exp_labels: {reason: queue_full, instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "the kernel dropped DHCP requests queued for lorv on gate1:9100 (queue_full)"
      - eval_time: 20m
        alertname: LorvQueueDrops
        exp_alerts: []

  # A gate that follows etcd: gate1 goes wrong at 3 minutes in every way,
  # gate2 stays healthy (its silence is cut short by progress
  # notifications every 10 minutes).
  - interval: 15s
    input_series:
      - series: 'lorv_etcd_connected{instance="gate1:9100",job="node"}'
        values: '1x12 0x108'
      - series: 'lorv_etcd_connected{instance="gate2:9100",job="node"}'
        values: '1x120'
      - series: 'lorv_etcd_seconds_since_contact{instance="gate1:9100",job="node"}'
        values: '0+15x120'
      - series: 'lorv_etcd_seconds_since_contact{instance="gate2:9100",job="node"}'
        values: '0+15x39 0+15x39 0+15x40'
      - series: 'lorv_etcd_revisions_behind{instance="gate1:9100",job="node"}'
        values: '0x12 3x108'
      - series: 'lorv_etcd_revisions_behind{instance="gate2:9100",job="node"}'
        values: '0x120'
      - series: 'lorv_etcd_failed_reads_total{instance="gate1:9100",job="node"}'
        values: '0x12 1+1x108'
      - series: 'lorv_etcd_failed_reads_total{instance="gate2:9100",job="node"}'
        values: '2x120'
      - series: 'lorv_etcd_stale_events_total{instance="gate1:9100",job="node"}'
        values: '0x12 5x108'
      - series: 'lorv_etcd_stale_events_total{instance="gate2:9100",job="node"}'
        values: '7x120'
    alert_rule_test:
      - eval_time: 4m
        alertname: LorvEtcdDisconnected
        exp_alerts: []
      - eval_time: 6m
        alertname: LorvEtcdDisconnected
        exp_alerts:
          - exp_labels: {instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv on gate1:9100 has had no connection to etcd for 2 minutes; its list may be behind"
      - eval_time: 14m
        alertname: LorvEtcdSilent
        exp_alerts: []
      - eval_time: 16m
        alertname: LorvEtcdSilent
        exp_alerts:
          - exp_labels: {instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv on gate1:9100 has heard nothing from etcd for 16m 0s"
      - eval_time: 17m
        alertname: LorvEtcdBehind
        exp_alerts: []
      - eval_time: 19m
        alertname: LorvEtcdBehind
        exp_alerts:
          - exp_labels: {instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv on gate1:9100 is 3 revisions behind etcd"
      - eval_time: 12m
        alertname: LorvEtcdReadsFailing
        exp_alerts: []
      - eval_time: 14m
        alertname: LorvEtcdReadsFailing
        exp_alerts:
          - exp_labels: {instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv on gate1:9100 keeps failing to read the list from etcd"
      - eval_time: 8m
        alertname: LorvEtcdStaleEvents
        exp_alerts:
          - exp_labels: {instance: "gate1:9100", job: node}
            exp_annotations:
              summary: "lorv on gate1:9100 counted stale etcd events in the last 10 minutes"
      - eval_time: 20m
        alertname: LorvEtcdStaleEvents
        exp_alerts: []
EOF
promtool test rules "$work/test.yml" >"$work/test.log" 2>&1 || fail "promtool test rules: $(cat "$work/test.log")"
pass "promtool test rules: each alert fires when and where it should, on the node exporter's labels, and only there"

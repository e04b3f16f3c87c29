# A headless PulseAudio for the recorder's integration tests (sourced by scripts/with-services,
# with throw-away HOME and XDG_RUNTIME_DIR). A null sink "speakers" is the default sink, so its
# monitor is the computer's audio; a second null sink "micfeed" feeds the virtual microphone
# "virtmic" (a remapped monitor, so it is not a monitor itself). Tests play into them with paplay.
if command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1; then
  pulse_dir="$VELL_SERVICES_SCRATCH/pulse"
  mkdir -p "$pulse_dir"
  cat >"$pulse_dir/test.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2
load-module module-null-sink sink_name=micfeed rate=48000 channels=1
load-module module-remap-source master=micfeed.monitor source_name=virtmic
set-default-sink speakers
set-default-source virtmic
PA
  # As root PulseAudio wants --system unless told otherwise; --disallow-exit keeps clients from
  # ending it.
  pulseaudio -n -F "$pulse_dir/test.pa" --daemonize=no --exit-idle-time=-1 --system=no \
    --disallow-exit --log-target=file:"$pulse_dir/log" >/dev/null 2>&1 &
  pulse_pid=$!
  on_exit "kill $pulse_pid; wait $pulse_pid"
  for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  if pactl info >/dev/null 2>&1; then
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  else
    echo "with-services: PulseAudio did not start (see $pulse_dir/log)" >&2
  fi
fi

# Sourced by the scripts that run the window on an Xvfb display of their own.
#
#   start_xvfb WORK
#
# Starts Xvfb (its display number and log in WORK), sets xvfb_pid and exports DISPLAY once it is
# ready (bounded: 10 s). Returns non-zero, having said why, when it did not start; the caller
# stops the process by xvfb_pid when it is done.
start_xvfb() {
    local work=$1
    # Xvfb writes its display number to the descriptor once it is ready.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 200); do
        [ -s "$work/display" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ ! -s "$work/display" ]; then
        echo "Xvfb did not start"
        tail -5 "$work/xvfb.log"
        return 1
    fi
    export DISPLAY=":$(head -n1 "$work/display")"
}

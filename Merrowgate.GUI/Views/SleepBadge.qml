import Tallowick

// The badge in the bottom-right corner while waiting for a peer: the computer is kept awake.
// PLACEHOLDER: built by the hosting work.
StatusBadge {
    variant: "success"
    text: "Sleep prevented while waiting"
}

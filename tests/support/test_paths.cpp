// Placeholder until the peer fixtures land.

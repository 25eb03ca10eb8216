// placeholder until link control lands

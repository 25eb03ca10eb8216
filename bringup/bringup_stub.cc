// placeholder until the bring-up lands

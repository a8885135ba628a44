// Configuration reload: reads doruze.ini again while the server runs and publishes the new configuration;
// data sources already known keep their pools, and those not connected yet are connected.
#pragma once

namespace vyx {

// Connects every configured data source that is not connected yet. The database layer sits above this one,
// so the program installs it at start, before any request runs; unset, a reload connects nothing.
using DataSourceConnector = void (*)();
void set_data_source_connector(DataSourceConnector connector);

// Reloads the configuration under the configuration lock, so that two reloads run one after the other.
// Requests that hold a snapshot keep it; requests that start later see the new one. Always 1.
int config_reload();

}  // namespace vyx

#pragma once

#include <memory>

#include "tavrix/agent/tool_ports.hpp"
#include "tavrix/connect/tavrix_connect_node.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/web/web_research_engine.hpp"

namespace tavrix::agent {

// The ports over the application's engines, each adapter sharing its engine. Engine errors
// become their display texts ("Peer error: ..." and the like for the companion link).
std::shared_ptr<const DeviceActions> device_actions_over(
    std::shared_ptr<const hands::DeviceHands> hands);
std::shared_ptr<const WebResearch> web_research_over(
    std::shared_ptr<const web::WebResearchEngine> web);
std::shared_ptr<const CompanionLink> companion_link_over(
    std::shared_ptr<const connect::TavrixConnectNode> node);

// All three at once, as the core builds the agent.
AgentTools agent_tools_over(std::shared_ptr<const hands::DeviceHands> hands,
                            std::shared_ptr<const web::WebResearchEngine> web,
                            std::shared_ptr<const connect::TavrixConnectNode> node);

}  // namespace tavrix::agent

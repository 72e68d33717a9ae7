#pragma once

namespace Ostrelan::CT
{
	/// Registers the five generator kinds with the generator registry, in their fixed order, each made
	/// from a projection set when one is given and default-constructed otherwise. Kinds already
	/// registered are left as they are.
	void registerGeometryGenerators();
}

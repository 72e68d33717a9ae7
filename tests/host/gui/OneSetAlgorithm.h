#pragma once

// The pieces of the GUI tests that run an algorithm of their own on an image set in the window: its
// creation on one set, its registration, and the volume it runs on.

#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <memory>
#include <string>
#include <utility>

namespace Ostrelan::GuiTest
{
	/// An algorithm made on exactly one image set, kept in m_set; `Derived` is made with the set.
	template <class Derived>
	class OneSetAlgorithm : public Algorithm
	{
	public:
		explicit OneSetAlgorithm(SharedImageSet* set)
			: m_set(set)
		{
		}
		static bool createCompatible(const DataList& data, Algorithm** a)
		{
			auto* set = data.size() == 1 ? dynamic_cast<SharedImageSet*>(data.all().front()) : nullptr;
			if (!set)
				return false;
			if (a)
				*a = new Derived(set);
			return true;
		}

	protected:
		SharedImageSet* m_set;
	};

	/// The algorithm `A` in the host's registry while the object lives: a factory with the prefix given
	/// that offers it alone, under `id` at `menuPath`.
	template <class A>
	class RegisteredAlgorithm
	{
	public:
		RegisteredAlgorithm(std::string prefix, std::string id, std::string menuPath)
		{
			auto factory = std::make_unique<AlgorithmFactory>(std::move(prefix));
			factory->registerAlgorithm<A>(std::move(id), std::move(menuPath));
			m_factory = factory.get();
			FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
		}
		~RegisteredAlgorithm() { FactoryRegistry::get().removeAlgorithmFactory(m_factory); }
		RegisteredAlgorithm(const RegisteredAlgorithm&) = delete;
		RegisteredAlgorithm& operator=(const RegisteredAlgorithm&) = delete;

	private:
		const AlgorithmFactory* m_factory = nullptr;
	};

	/// A set of one w × h × d float volume whose voxel (x, y, z) holds value(x, y, z).
	template <class Value>
	std::unique_ptr<SharedImageSet> floatVolume(int w, int h, int d, Value value)
	{
		auto set = std::make_unique<SharedImageSet>();
		auto image = TypedImage<float>::create(w, h, d);
		auto* p = static_cast<float*>(image->data());
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					p[(z * h + y) * w + x] = value(x, y, z);
		set->add(std::unique_ptr<MemImage>(std::move(image)));
		return set;
	}
}

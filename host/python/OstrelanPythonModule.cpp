// The built-in Python module "ostrelan": host data objects as Python objects.

#include "host/lib/Data.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace
{
	using namespace Ostrelan;
	using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

	/// Replaces the set's images by one 32-bit float image holding the array. The shape reads as
	/// (width), (height, width), (height, width, channels) or (slices, height, width, channels), the
	/// last index running fastest as in the host's images; other numbers are converted to float.
	void assignArray(SharedImageSet& set, const FloatArray& array)
	{
		const py::ssize_t nd = array.ndim();
		if (nd < 1 || nd > 4)
			throw std::invalid_argument("assign_array takes an array of 1 to 4 dimensions");
		py::ssize_t dims[4] = {1, 1, 1, 1}; // slices, height, width, channels
		const int first = nd == 1 ? 2 : nd == 2 ? 1 : nd == 3 ? 1 : 0;
		for (py::ssize_t i = 0; i < nd; ++i)
			dims[first + i] = array.shape(i);
		for (py::ssize_t d : dims)
			if (d < 1 || d > (1 << 30))
				throw std::invalid_argument("assign_array takes a non-empty array");
		auto image = std::make_unique<TypedImage<float>>(int(dims[2]), int(dims[1]), int(dims[0]), int(dims[3]));
		std::memcpy(image->pointer(), array.data(), size_t(array.size()) * sizeof(float));
		set.clear();
		set.add(std::unique_ptr<MemImage>(std::move(image)));
	}
}

PYBIND11_EMBEDDED_MODULE(ostrelan, m)
{
	m.doc() = "Host data objects";
	py::class_<Data, std::shared_ptr<Data>>(m, "Data");
	py::class_<SharedImageSet, Data, std::shared_ptr<SharedImageSet>>(m, "SharedImageSet")
		.def(py::init<>())
		.def("__len__", &SharedImageSet::size)
		.def("assign_array", &assignArray, py::arg("array"), "Replaces the images by one float image holding the array");
}
